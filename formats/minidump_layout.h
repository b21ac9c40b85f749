// The minidump layout: where each field that this system reads or writes lies, named once
// (Microsoft's minidump documentation: MINIDUMP_HEADER, MINIDUMP_DIRECTORY and the stream
// records). Records are packed to 4 bytes with no trailing padding; offsets are from the start of
// the record named in each group's comment.
#pragma once

#include <cstdint>
#include <optional>

namespace formats::minidump::layout {

// MINIDUMP_HEADER.
inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kHeaderSignature = 0;
inline constexpr std::uint64_t kHeaderVersion = 4;
inline constexpr std::uint64_t kHeaderStreamCount = 8;
inline constexpr std::uint64_t kHeaderDirectoryRva = 12;  // follows the count
inline constexpr std::uint64_t kHeaderChecksum = 16;
inline constexpr std::uint64_t kHeaderTimeDateStamp = 20;
inline constexpr std::uint64_t kHeaderFlags = 24;

// MINIDUMP_LOCATION_DESCRIPTOR: a 32-bit size, then a 32-bit file offset.
inline constexpr std::uint64_t kLocationDataSize = 0;
inline constexpr std::uint64_t kLocationRva = 4;

// MINIDUMP_DIRECTORY: a stream's type, then its location descriptor.
inline constexpr std::uint64_t kDirectoryEntrySize = 12;
inline constexpr std::uint64_t kDirectoryStreamType = 0;
inline constexpr std::uint64_t kDirectoryLocation = 4;

// A list stream (modules, threads, memory): a 32-bit count, then the entries; some writers pad
// the count to 8 bytes, which the stream's size then shows.
inline constexpr std::uint64_t kListCountSize = 4;
inline constexpr std::uint64_t kListPaddedCountSize = 8;

// Where the entries of a list stream of `streamSize` bytes that counts `count` entries of
// `entrySize` bytes start, from the stream's start: after the count, or after its padding when
// the stream is exactly those 4 bytes longer; nothing when the stream is too short for them. The
// reader and the writer both ask here, so that a list rewritten holds each entry as it was read.
constexpr std::optional<std::uint64_t> ListEntriesOffset(std::uint64_t streamSize,
                                                         std::uint32_t count,
                                                         std::uint64_t entrySize) {
    const std::uint64_t entries = std::uint64_t{count} * entrySize;
    if (streamSize < kListCountSize + entries) {
        return std::nullopt;
    }
    return streamSize == kListPaddedCountSize + entries ? kListPaddedCountSize : kListCountSize;
}

// MINIDUMP_EXCEPTION_STREAM, with its MINIDUMP_EXCEPTION.
inline constexpr std::uint64_t kExceptionStreamSize = 168;
inline constexpr std::uint64_t kExceptionThreadId = 0;
inline constexpr std::uint64_t kExceptionCode = 8;
inline constexpr std::uint64_t kExceptionFlags = 12;
inline constexpr std::uint64_t kExceptionNestedRecord = 16;
inline constexpr std::uint64_t kExceptionAddress = 24;
inline constexpr std::uint64_t kExceptionParameterCount = 32;
inline constexpr std::uint64_t kExceptionParameters = 40;  // 15 64-bit values
inline constexpr std::uint64_t kExceptionContext = 160;    // a location descriptor

// MINIDUMP_SYSTEM_INFO.
inline constexpr std::uint64_t kSystemInfoSize = 56;
inline constexpr std::uint64_t kSystemArchitecture = 0;
inline constexpr std::uint64_t kSystemProcessorLevel = 2;
inline constexpr std::uint64_t kSystemProcessorRevision = 4;
inline constexpr std::uint64_t kSystemProcessorCount = 6;
inline constexpr std::uint64_t kSystemProductType = 7;
inline constexpr std::uint64_t kSystemMajorVersion = 8;
inline constexpr std::uint64_t kSystemMinorVersion = 12;
inline constexpr std::uint64_t kSystemBuildNumber = 16;
inline constexpr std::uint64_t kSystemPlatformId = 20;
inline constexpr std::uint64_t kSystemServicePack = 24;  // the RVA of a MINIDUMP_STRING, or 0
inline constexpr std::uint64_t kSystemSuiteMask = 28;
inline constexpr std::uint64_t kSystemCpuVendor = 32;  // x86 and AMD64: CPUID's 12-byte vendor id
inline constexpr std::uint64_t kSystemCpuVendorSize = 12;
inline constexpr std::uint64_t kSystemCpuVersion = 44;  // x86 and AMD64: CPUID leaf 1's eax

// MINIDUMP_MODULE.
inline constexpr std::uint64_t kModuleSize = 108;
inline constexpr std::uint64_t kModuleBase = 0;
inline constexpr std::uint64_t kModuleSizeOfImage = 8;
inline constexpr std::uint64_t kModuleChecksum = 12;
inline constexpr std::uint64_t kModuleTimeDateStamp = 16;
inline constexpr std::uint64_t kModuleName = 20;      // the RVA of a MINIDUMP_STRING
inline constexpr std::uint64_t kModuleVersion = 24;   // VS_FIXEDFILEINFO, 13 32-bit values
inline constexpr std::uint64_t kModuleCodeView = 76;  // a location descriptor
inline constexpr std::uint64_t kModuleMisc = 84;      // a location descriptor

// MINIDUMP_THREAD.
inline constexpr std::uint64_t kThreadSize = 48;
inline constexpr std::uint64_t kThreadId = 0;
inline constexpr std::uint64_t kThreadSuspendCount = 4;
inline constexpr std::uint64_t kThreadPriorityClass = 8;
inline constexpr std::uint64_t kThreadPriority = 12;
inline constexpr std::uint64_t kThreadTeb = 16;
inline constexpr std::uint64_t kThreadStackStart = 24;
inline constexpr std::uint64_t kThreadStack = 32;    // the stack bytes' location descriptor
inline constexpr std::uint64_t kThreadContext = 40;  // a location descriptor

// MINIDUMP_MEMORY_DESCRIPTOR: the start address, then the bytes' location descriptor.
inline constexpr std::uint64_t kMemoryDescriptorSize = 16;
inline constexpr std::uint64_t kMemoryStart = 0;
inline constexpr std::uint64_t kMemoryLocation = 8;

// MINIDUMP_MEMORY64_LIST and its MINIDUMP_MEMORY_DESCRIPTOR64 entries: 64-bit counts and sizes,
// and one base offset from which the ranges' bytes follow one another.
inline constexpr std::uint64_t kMemory64HeaderSize = 16;
inline constexpr std::uint64_t kMemory64Count = 0;
inline constexpr std::uint64_t kMemory64BaseRva = 8;
inline constexpr std::uint64_t kMemory64DescriptorSize = 16;
inline constexpr std::uint64_t kMemory64Start = 0;
inline constexpr std::uint64_t kMemory64DataSize = 8;

// MINIDUMP_UNLOADED_MODULE_LIST and its MINIDUMP_UNLOADED_MODULE entries: the list gives the sizes
// of its header and entries, so that later writers can grow them.
inline constexpr std::uint64_t kUnloadedListHeaderSize = 12;
inline constexpr std::uint64_t kUnloadedListSizeOfHeader = 0;
inline constexpr std::uint64_t kUnloadedListSizeOfEntry = 4;
inline constexpr std::uint64_t kUnloadedListCount = 8;
inline constexpr std::uint64_t kUnloadedModuleSize = 24;
inline constexpr std::uint64_t kUnloadedModuleBase = 0;
inline constexpr std::uint64_t kUnloadedModuleSizeOfImage = 8;
inline constexpr std::uint64_t kUnloadedModuleChecksum = 12;
inline constexpr std::uint64_t kUnloadedModuleTimeDateStamp = 16;
inline constexpr std::uint64_t kUnloadedModuleName = 20;

// MINIDUMP_MISC_INFO, the first version; later versions grow it, and Flags1 says which fields
// hold something.
inline constexpr std::uint64_t kMiscInfoSize = 24;
inline constexpr std::uint64_t kMiscSizeOfInfo = 0;
inline constexpr std::uint64_t kMiscFlags = 4;
inline constexpr std::uint64_t kMiscProcessId = 8;
inline constexpr std::uint64_t kMiscProcessCreateTime = 12;  // seconds since 1970
inline constexpr std::uint64_t kMiscProcessUserTime = 16;    // seconds
inline constexpr std::uint64_t kMiscProcessKernelTime = 20;  // seconds
inline constexpr std::uint32_t kMiscFlagProcessId = 1;
inline constexpr std::uint32_t kMiscFlagProcessTimes = 2;

// MINIDUMP_THREAD_NAME_LIST is a list stream; its MINIDUMP_THREAD_NAME entries give the thread's id
// and the 64-bit RVA of a MINIDUMP_STRING.
inline constexpr std::uint64_t kThreadNameSize = 12;
inline constexpr std::uint64_t kThreadNameThreadId = 0;
inline constexpr std::uint64_t kThreadNameRva = 4;

// MINIDUMP_STRING: a 32-bit byte count, then that many bytes of UTF-16LE and a NUL unit.
inline constexpr std::uint64_t kStringLengthSize = 4;

}  // namespace formats::minidump::layout
