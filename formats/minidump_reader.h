// Reads Windows minidumps (the files MiniDumpWriteDump writes) from their bytes in memory.
//
// Portable on purpose: no Windows header, every value is read little-endian through bounds-checked
// helpers, and every location (offset and size) is checked against the file's size before a byte
// of it is read, with 64-bit arithmetic, so that a cut or damaged dump gives a short message
// rather than a read past the end. faultkeep checks each dump it writes with CheckWhole below;
// tools that read dumps back for people use the rest.
//
// Text from the dump (module names, the service pack, PDB names) is returned as UTF-8
// std::string; an unpaired UTF-16 surrogate becomes U+FFFD.
//
// The reader spends in proportion to the file, whatever the file says: a string longer than the
// longest Windows path is refused, one read of a stream decodes at most a few times the file's
// size of records and text, and memory is found by address with a binary search.
//
// Layouts are named in formats/minidump_layout.h.
#pragma once

#include "formats/build_id.h"
#include "formats/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace formats::minidump {

// "MDMP" read as a little-endian number.
inline constexpr std::uint32_t kSignature = 0x504D444D;

// The stream types this reader interprets; any other type is still listed and bounds-checked.
enum StreamType : std::uint32_t {
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kMemory64ListStream = 9,
    kUnloadedModuleListStream = 14,
    kMiscInfoStream = 15,
    kThreadNamesStream = 24,
};

// SystemInfo::platformId values: Windows NT's, and those that writers of minidumps for other
// systems use.
enum Platform : std::uint32_t {
    kPlatformWin32s = 0,
    kPlatformWindows9x = 1,
    kPlatformWindowsNt = 2,
    kPlatformUnix = 0x8000,
    kPlatformMacOs = 0x8101,
    kPlatformIos = 0x8102,
    kPlatformLinux = 0x8201,
    kPlatformSolaris = 0x8202,
    kPlatformAndroid = 0x8203,
    kPlatformPs3 = 0x8204,
    kPlatformNaCl = 0x8205,
    kPlatformFuchsia = 0x8206,
};

// SystemInfo::processorArchitecture values.
inline constexpr std::uint16_t kArchitectureX86 = 0;
inline constexpr std::uint16_t kArchitectureAmd64 = 9;

// EXCEPTION_MAXIMUM_PARAMETERS: the most parameters an exception record holds.
inline constexpr std::size_t kMaxExceptionParameters = 15;

// Where something lies in the file. Most of the format stores 32-bit offsets and sizes; the
// 64-bit memory list stores 64-bit ones, so both fit here.
struct Location {
    std::uint64_t rva = 0;
    std::uint64_t size = 0;

    bool operator==(const Location&) const = default;
};

// MINIDUMP_HEADER.
struct Header {
    std::uint32_t signature = 0;
    std::uint32_t version = 0;  // low 16 bits 0xA793; the high 16 belong to the writer
    std::uint32_t streamCount = 0;
    std::uint32_t directoryRva = 0;
    std::uint32_t checksum = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint64_t flags = 0;  // the MINIDUMP_TYPE the dump was written with
};

// One MINIDUMP_DIRECTORY entry.
struct Stream {
    std::uint32_t type = 0;
    Location location;
};

// MINIDUMP_EXCEPTION_STREAM.
struct ExceptionInfo {
    std::uint32_t threadId = 0;
    std::uint32_t code = 0;
    std::uint32_t flags = 0;
    std::uint64_t nestedRecord = 0;  // address of a chained record in the crashed process, or 0
    std::uint64_t address = 0;
    std::uint32_t parameterCount = 0;  // as the dump says; at most kMaxExceptionParameters are kept
    std::array<std::uint64_t, kMaxExceptionParameters> parameters{};
    Location context;  // the crashing thread's CONTEXT, checked to lie inside the file
};

// MINIDUMP_SYSTEM_INFO, without the CPU-specific part.
struct SystemInfo {
    std::uint16_t processorArchitecture = 0;
    std::uint16_t processorLevel = 0;
    std::uint16_t processorRevision = 0;
    std::uint8_t processorCount = 0;
    std::uint8_t productType = 0;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = 0;
    std::string servicePack;  // "Service Pack 3", or empty
    std::uint16_t suiteMask = 0;
    std::string cpuVendor;  // x86 and AMD64: "GenuineIntel", or empty when the record holds none
    // CPUID leaf 1's eax (family, model and stepping) beside the vendor; 0 without a vendor.
    std::uint32_t cpuVersion = 0;
};

// MINIDUMP_MISC_INFO: what of the process the dump's writer knew, each part when its flag says.
struct MiscInfo {
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> processId;
    struct Times {
        std::uint32_t created = 0;  // seconds since 1970
        std::uint32_t user = 0;     // seconds spent in user mode
        std::uint32_t kernel = 0;   // seconds spent in the kernel
    };
    std::optional<Times> times;
};

// A MINIDUMP_THREAD_NAME: the name a thread was given (SetThreadDescription).
struct ThreadName {
    std::uint32_t threadId = 0;
    std::string name;
};

// VS_FIXEDFILEINFO: the version numbers of a module's version resource, all zero when it has none.
struct FixedFileInfo {
    std::uint32_t signature = 0;  // 0xFEEF04BD when present
    std::uint32_t structVersion = 0;
    std::uint32_t fileVersionHigh = 0;  // major << 16 | minor
    std::uint32_t fileVersionLow = 0;   // build << 16 | revision
    std::uint32_t productVersionHigh = 0;
    std::uint32_t productVersionLow = 0;
    std::uint32_t fileFlagsMask = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOs = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateHigh = 0;
    std::uint32_t fileDateLow = 0;
};

// MINIDUMP_MODULE.
struct Module {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t checksum = 0;
    std::uint32_t timeDateStamp = 0;
    std::string name;  // the full path as the process loaded it
    FixedFileInfo version;
    Location codeView;            // the CodeView record, checked; size 0 when none
    std::optional<PdbId> pdb;     // when the record is a whole "RSDS" record (the build id)
    Location misc;                // the misc (debug) record, checked; size 0 when none
    Location record;              // where this MINIDUMP_MODULE itself lies, for a writer to amend
};

// MINIDUMP_THREAD.
struct Thread {
    std::uint32_t id = 0;
    std::uint32_t suspendCount = 0;
    std::uint32_t priorityClass = 0;
    std::uint32_t priority = 0;
    std::uint64_t teb = 0;
    std::uint64_t stackStart = 0;  // address of the lowest stack byte captured
    Location stack;                // the captured stack bytes, checked
    Location context;              // the thread's CONTEXT, checked
};

// MINIDUMP_UNLOADED_MODULE.
struct UnloadedModule {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t checksum = 0;
    std::uint32_t timeDateStamp = 0;
    std::string name;
};

// Addresses [start, end) of the crashed process; `end` may be below the top of what a range's size
// names, as no range runs past the top of the address space.
struct AddressRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const AddressRange&) const = default;
};

// A stretch of the crashed process's memory that the dump holds.
struct MemoryRange {
    std::uint64_t start = 0;  // address in the crashed process
    Location bytes;           // where its bytes lie in the file, checked
};

// Whether all of `location` lies inside a file of `fileSize` bytes.
bool Inside(Location location, std::uint64_t fileSize);

// A dump's header and its stream directory, as the file has them.
struct Directory {
    Header header;
    std::vector<Stream> streams;
};

// Reads the header and the stream directory of `file` (the whole file, held or mapped); fails
// when the signature is not "MDMP" or the header or the directory does not lie wholly inside it.
// Only those bytes are looked at.
Result<Directory> ReadDirectory(std::span<const std::uint8_t> file);

class Minidump {
public:
    // Takes the whole file. Fails when the signature is not "MDMP" or the header or the stream
    // directory does not lie wholly inside `bytes`; streams are checked when they are read, so
    // that what is intact in a damaged dump can still be read.
    static Result<Minidump> Parse(std::vector<std::uint8_t> bytes);

    const Header& header() const { return header_; }
    const std::vector<Stream>& streams() const { return streams_; }
    std::uint64_t fileSize() const { return bytes_.size(); }

    // The first stream of `type`, or null.
    const Stream* Find(std::uint32_t type) const;

    // The bytes at `location`, or why not all of them are inside the file.
    Result<std::span<const std::uint8_t>> Bytes(Location location) const;

    // Each of these reads its stream and everything the stream points at, checked. A missing
    // stream is an error that names it; use Find first where absence is normal.
    Result<ExceptionInfo> Exception() const;
    Result<SystemInfo> System() const;
    Result<std::vector<Module>> Modules() const;
    // Decoded once, by Parse, whose index of the memory held needs every thread's stack.
    const Result<std::vector<Thread>>& Threads() const { return threads_; }
    Result<std::vector<UnloadedModule>> UnloadedModules() const;
    Result<MiscInfo> Misc() const;
    Result<std::vector<ThreadName>> ThreadNames() const;

    // The captured memory from the memory list and the 64-bit memory list, in the order the file
    // has them; empty when the dump has neither (the dump then captured no memory). Read once,
    // by Parse, as every ReadMemory needs it.
    const Result<std::vector<MemoryRange>>& Memory() const { return memory_; }

    // The one index of the memory the dump holds: the memory lists' ranges and every thread's
    // stack (a writer need not repeat the stacks in a memory list), sorted once by Parse, so each
    // question below costs a binary search and a step for each piece it passes, however many
    // threads and ranges the dump has. Where ranges overlap, the one that starts lower gives the
    // bytes. Damaged memory lists leave only the stacks; a damaged thread list only the lists.

    // Whether the dump holds every byte of [start, end) (a read may span adjoining ranges).
    bool Holds(const AddressRange& range) const { return Missing(range).empty(); }

    // The parts of [start, end) the dump does not hold, in address order.
    std::vector<AddressRange> Missing(const AddressRange& range) const;

    // `size` bytes of the crashed process from `address`, when the dump holds every one of them;
    // nullopt otherwise.
    std::optional<std::vector<std::uint8_t>> ReadMemory(std::uint64_t address,
                                                        std::size_t size) const;

    // One past the last address of the memory the dump holds from `address` up without a gap;
    // `address` itself when the dump holds no byte there.
    std::uint64_t HeldUpTo(std::uint64_t address) const;

private:
    Minidump() = default;
    Result<std::vector<MemoryRange>> ReadMemoryLists() const;
    Result<std::vector<Thread>> ReadThreadList() const;

    std::vector<std::uint8_t> bytes_;
    Header header_;
    std::vector<Stream> streams_;
    Result<std::vector<MemoryRange>> memory_ = std::vector<MemoryRange>{};
    Result<std::vector<Thread>> threads_ = std::vector<Thread>{};
    std::vector<MemoryRange> index_;  // the memory held, by address, overlaps cut away
};

// Ok when the dump is whole for a crash of thread `crashingThread`: the header, the directory
// and every stream lie inside the file, no stream overlaps the header, the directory or another
// stream, each stream this reader knows reads in full with everything it points at, and the
// exception stream names `crashingThread`. Otherwise one line saying what is wrong.
Status CheckWhole(const Minidump& dump, std::uint32_t crashingThread);

// As CheckWhole, for a dump that need not be of a crash (one taken on demand, or of a hung
// process): the exception stream, when there is one, is read like the others.
Status CheckReadable(const Minidump& dump);

}  // namespace formats::minidump
