#include "formats/minidump_reader.h"

#include "formats/hex.h"
#include "formats/minidump_layout.h"

#include <algorithm>
#include <cstdio>

namespace formats::minidump {

namespace {

using namespace layout;

// The longest text a dump holds is a path, and no Windows path is longer than 32767 UTF-16 units.
constexpr std::uint32_t kMaxStringBytes = 32767 * 2;
// What one read of a stream may decode, as a multiple of the file's size: the records and text it
// gives are at most a few times the bytes that hold them, unless many records share one string.
constexpr std::uint64_t kDecodeBudgetPerFileByte = 4;
constexpr std::uint64_t kDecodeBudgetMinimum = 1 << 20;

std::string Describe(Location location) {
    return "at " + Hex(location.rva) + " (" + std::to_string(location.size) + " bytes)";
}

// A MINIDUMP_LOCATION_DESCRIPTOR at `at` of a record already taken whole.
Location LocationAt(Bytes record, std::uint64_t at) {
    return Location{Field<std::uint32_t>(record, at + kLocationRva),
                    Field<std::uint32_t>(record, at + kLocationDataSize)};
}

// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(Bytes bytes) {
    std::string text;
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return *ReadLe<std::uint16_t>(bytes, 2 * std::uint64_t{i});
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t point = unit(i);
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            text += static_cast<char>(point);
        } else if (point < 0x800) {
            text += static_cast<char>(0xC0 | point >> 6);
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            text += static_cast<char>(0xE0 | point >> 12);
            text += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | point >> 18);
            text += static_cast<char>(0x80 | (point >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return text;
}

// Where the entries of a list stream start in the file, or a message saying they do not fit it.
Result<std::uint64_t> ListEntries(const char* what, Location stream, std::uint32_t count,
                                  std::uint64_t entrySize) {
    const std::optional<std::uint64_t> offset = ListEntriesOffset(stream.size, count, entrySize);
    if (!offset) {
        return Result<std::uint64_t>::Failure(
            std::string(what) + ": " + std::to_string(count) + " entries need " +
            std::to_string(kListCountSize + std::uint64_t{count} * entrySize) +
            " bytes, the stream has " + std::to_string(stream.size));
    }
    return stream.rva + *offset;
}

// `ranges` sorted by address and cut where they overlap, so that a lookup is one binary search: of
// two ranges that claim the same address the one that starts lower keeps it (the earlier in the
// file when both start there), and a range wholly claimed already is left out. Empty ranges hold
// nothing and are left out too.
std::vector<MemoryRange> Disjoint(std::vector<MemoryRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const MemoryRange& a, const MemoryRange& b) {
        return a.start < b.start;
    });
    std::vector<MemoryRange> pieces;
    std::uint64_t claimedEnd = 0;  // one past the highest address claimed so far
    bool claimed = false;
    for (MemoryRange range : ranges) {
        // A range's end may lie past the top of the address space; it holds what lies below.
        const std::uint64_t lastAddress = ~std::uint64_t{0} - range.start;  // room after start
        if (range.bytes.size != 0 && range.bytes.size - 1 > lastAddress) {
            range.bytes.size = lastAddress + 1;
        }
        if (claimed && range.start < claimedEnd) {
            const std::uint64_t overlap = claimedEnd - range.start;
            if (overlap >= range.bytes.size) {
                continue;
            }
            range.start += overlap;
            range.bytes.rva += overlap;
            range.bytes.size -= overlap;
        }
        if (range.bytes.size == 0) {
            continue;
        }
        claimedEnd = range.start + range.bytes.size;
        if (claimedEnd < range.start) {
            claimedEnd = UINT64_MAX;  // it reaches the top: nothing above is left to claim
        }
        claimed = true;
        pieces.push_back(range);
    }
    return pieces;
}

}  // namespace

bool Inside(Location location, std::uint64_t fileSize) {
    return location.size <= fileSize && location.rva <= fileSize - location.size;
}

Result<Directory> ReadDirectory(std::span<const std::uint8_t> file) {
    using Failed = Result<Directory>;
    const std::uint64_t fileSize = file.size();
    if (fileSize < kHeaderSize) {
        return Failed::Failure("the header " + Describe(Location{0, kHeaderSize}) +
                               " runs past the end of the " + std::to_string(fileSize) +
                               "-byte file");
    }
    const formats::Bytes header(file.first(kHeaderSize));
    Directory read;
    read.header = Header{Field<std::uint32_t>(header, kHeaderSignature),
                         Field<std::uint32_t>(header, kHeaderVersion),
                         Field<std::uint32_t>(header, kHeaderStreamCount),
                         Field<std::uint32_t>(header, kHeaderDirectoryRva),
                         Field<std::uint32_t>(header, kHeaderChecksum),
                         Field<std::uint32_t>(header, kHeaderTimeDateStamp),
                         Field<std::uint64_t>(header, kHeaderFlags)};
    if (read.header.signature != kSignature) {
        return Failed::Failure("the file does not start with \"MDMP\"");
    }
    const Location directory{read.header.directoryRva,
                             std::uint64_t{read.header.streamCount} * kDirectoryEntrySize};
    if (!Inside(directory, fileSize)) {
        return Failed::Failure("the stream directory of " +
                               std::to_string(read.header.streamCount) + " entries " +
                               Describe(directory) + " runs past the end of the " +
                               std::to_string(fileSize) + "-byte file");
    }
    const formats::Bytes entries = file.subspan(directory.rva, directory.size);
    for (std::uint64_t at = 0; at < directory.size; at += kDirectoryEntrySize) {
        const formats::Bytes entry(entries.subspan(at, kDirectoryEntrySize));
        read.streams.push_back(Stream{Field<std::uint32_t>(entry, kDirectoryStreamType),
                                      LocationAt(entry, kDirectoryLocation)});
    }
    return read;
}

Result<Minidump> Minidump::Parse(std::vector<std::uint8_t> bytes) {
    Result<Directory> directory = ReadDirectory(bytes);
    if (!directory) return Result<Minidump>::Failure(directory.error());
    Minidump dump;
    dump.bytes_ = std::move(bytes);
    dump.header_ = directory->header;
    dump.streams_ = std::move(directory->streams);
    dump.memory_ = dump.ReadMemoryLists();
    std::vector<MemoryRange> held;
    if (dump.memory_) {
        held = *dump.memory_;
    }
    dump.threads_ = dump.ReadThreadList();
    if (dump.threads_) {
        for (const Thread& thread : *dump.threads_) {
            held.push_back(MemoryRange{thread.stackStart, thread.stack});
        }
    }
    dump.index_ = Disjoint(std::move(held));
    return dump;
}

const Stream* Minidump::Find(std::uint32_t type) const {
    const auto found = std::find_if(streams_.begin(), streams_.end(),
                                    [&](const Stream& stream) { return stream.type == type; });
    return found == streams_.end() ? nullptr : &*found;
}

Result<std::span<const std::uint8_t>> Minidump::Bytes(Location location) const {
    if (!Inside(location, bytes_.size())) {
        return Result<std::span<const std::uint8_t>>::Failure(
            Describe(location) + " runs past the end of the " + std::to_string(bytes_.size()) +
            "-byte file");
    }
    return std::span<const std::uint8_t>(bytes_).subspan(location.rva, location.size);
}

namespace {

// Reads a stream's fixed-size records and the strings they point at, with messages that say
// which stream and which entry was at fault.
class StreamReader {
public:
    StreamReader(const Minidump& dump, const char* what)
        : dump_(dump),
          what_(what),
          limit_(std::max(kDecodeBudgetMinimum, dump.fileSize() * kDecodeBudgetPerFileByte)) {}

    // Counts `bytes` of decoded records or text against what one read of a stream may take, so
    // that a damaged or hostile dump whose records all point at the same long string asks for
    // memory in proportion to the file, not to the number of records; false, with error() set,
    // once that is spent.
    bool Charge(const std::string& part, std::uint64_t bytes) {
        if (bytes > limit_ - spent_) {
            Fail(part + " would take the stream's records and text past " +
                 std::to_string(limit_) + " bytes, more than a dump of " +
                 std::to_string(dump_.fileSize()) + " bytes can hold");
            return false;
        }
        spent_ += bytes;
        return true;
    }

    // The bytes at `location` as a record; nullopt, with error() set, when not all inside.
    std::optional<formats::Bytes> Take(const std::string& part, Location location) {
        const Result<std::span<const std::uint8_t>> bytes = dump_.Bytes(location);
        if (!bytes) {
            Fail(part + " " + bytes.error());
            return std::nullopt;
        }
        return *bytes;
    }

    // A location the caller will read later, checked now.
    bool Check(const std::string& part, Location location) {
        return Take(part, location).has_value();
    }

    // A MINIDUMP_STRING: 32-bit byte length, then that many bytes of UTF-16LE.
    std::optional<std::string> String(const std::string& part, std::uint64_t rva) {
        const std::optional<formats::Bytes> length =
            Take(part + "'s length", Location{rva, kStringLengthSize});
        if (!length) {
            return std::nullopt;
        }
        const std::uint32_t byteCount = Field<std::uint32_t>(*length, 0);
        if (byteCount % 2 != 0) {
            Fail(part + " at " + Hex(rva) + " has an odd length, " + std::to_string(byteCount));
            return std::nullopt;
        }
        if (byteCount > kMaxStringBytes) {
            Fail(part + " at " + Hex(rva) + " is " + std::to_string(byteCount) +
                 " bytes long, more than the " + std::to_string(kMaxStringBytes) +
                 " of the longest path");
            return std::nullopt;
        }
        const Result<std::span<const std::uint8_t>> text =
            dump_.Bytes(Location{rva + kStringLengthSize, byteCount});  // rva: inside, checked
        if (!text) {
            Fail(part + " " + text.error());
            return std::nullopt;
        }
        std::string decoded = Utf8FromUtf16(*text);  // at most 3 bytes a unit: capped above
        if (!Charge(part, decoded.size())) {
            return std::nullopt;
        }
        return decoded;
    }

    void Fail(const std::string& message) { error_ = std::string(what_) + ": " + message; }
    const std::string& error() const { return error_; }

private:
    const Minidump& dump_;
    const char* what_;
    std::uint64_t limit_;
    std::uint64_t spent_ = 0;
    std::string error_;
};

std::string Nth(const char* what, std::uint64_t index) {
    return std::string(what) + " " + std::to_string(index);
}

// The stream of `type`, or a message naming it.
Result<Stream> Require(const Minidump& dump, std::uint32_t type, const char* what) {
    const Stream* stream = dump.Find(type);
    if (stream == nullptr) {
        return Result<Stream>::Failure(std::string("no ") + what + " stream");
    }
    return *stream;
}

template <typename T>
Result<T> Failure(const StreamReader& reader) {
    return Result<T>::Failure(reader.error());
}

// The record of `size` bytes that the stream of `type` starts with, or a message that names the
// stream (`name` when it is missing, `what` otherwise): a stream too short for it, or one that
// runs past the end of the file.
Result<formats::Bytes> FixedRecord(const Minidump& dump, std::uint32_t type, const char* name,
                                   const char* what, std::uint64_t size) {
    const Result<Stream> stream = Require(dump, type, name);
    if (!stream) {
        return Result<formats::Bytes>::Failure(stream.error());
    }
    if (stream->location.size < size) {
        return Result<formats::Bytes>::Failure(std::string(what) + ": " +
                                               std::to_string(stream->location.size) +
                                               " bytes, fewer than its " + std::to_string(size));
    }
    const Result<formats::Bytes> bytes = dump.Bytes(Location{stream->location.rva, size});
    if (!bytes) {
        return Result<formats::Bytes>::Failure(std::string(what) + ": record " + bytes.error());
    }
    return *bytes;
}

// Reads a list stream at `stream`: a 32-bit count, then that many records of `entrySize` bytes,
// each checked and handed to `parse(reader, part, record, location)`, which gives the entry, or
// nullopt with the reader's error set.
template <typename T, typename Parse>
Result<std::vector<T>> ReadList(const Minidump& dump, Location stream, const char* what,
                                const char* entry, std::uint64_t entrySize, Parse parse) {
    StreamReader reader(dump, what);
    const std::optional<formats::Bytes> count =
        reader.Take("count", Location{stream.rva, kListCountSize});
    if (!count) {
        return Failure<std::vector<T>>(reader);
    }
    const Result<std::uint64_t> first =
        ListEntries(what, stream, Field<std::uint32_t>(*count, 0), entrySize);
    if (!first) {
        return Result<std::vector<T>>::Failure(first.error());
    }
    std::vector<T> entries;
    for (std::uint32_t i = 0; i < Field<std::uint32_t>(*count, 0); ++i) {
        const std::string part = Nth(entry, i);
        const Location at{*first + i * entrySize, entrySize};
        const std::optional<formats::Bytes> record = reader.Take(part, at);
        if (!record || !reader.Charge(part, sizeof(T))) {
            return Failure<std::vector<T>>(reader);
        }
        std::optional<T> parsed = parse(reader, part, *record, at);
        if (!parsed) {
            return Failure<std::vector<T>>(reader);
        }
        entries.push_back(std::move(*parsed));
    }
    return entries;
}

}  // namespace

Result<ExceptionInfo> Minidump::Exception() const {
    const Result<formats::Bytes> record =
        FixedRecord(*this, kExceptionStream, "exception", "exception stream", kExceptionStreamSize);
    if (!record) {
        return Result<ExceptionInfo>::Failure(record.error());
    }
    StreamReader reader(*this, "exception stream");
    ExceptionInfo info;
    info.threadId = Field<std::uint32_t>(*record, kExceptionThreadId);
    info.code = Field<std::uint32_t>(*record, kExceptionCode);
    info.flags = Field<std::uint32_t>(*record, kExceptionFlags);
    info.nestedRecord = Field<std::uint64_t>(*record, kExceptionNestedRecord);
    info.address = Field<std::uint64_t>(*record, kExceptionAddress);
    info.parameterCount = Field<std::uint32_t>(*record, kExceptionParameterCount);
    for (std::size_t i = 0; i < kMaxExceptionParameters; ++i) {
        info.parameters[i] = Field<std::uint64_t>(*record, kExceptionParameters + 8 * i);
    }
    info.context = LocationAt(*record, kExceptionContext);
    if (!reader.Check("the thread context", info.context)) {
        return Failure<ExceptionInfo>(reader);
    }
    return info;
}

Result<SystemInfo> Minidump::System() const {
    const Result<formats::Bytes> record = FixedRecord(
        *this, kSystemInfoStream, "system information", "system information", kSystemInfoSize);
    if (!record) {
        return Result<SystemInfo>::Failure(record.error());
    }
    StreamReader reader(*this, "system information");
    SystemInfo info;
    info.processorArchitecture = Field<std::uint16_t>(*record, kSystemArchitecture);
    info.processorLevel = Field<std::uint16_t>(*record, kSystemProcessorLevel);
    info.processorRevision = Field<std::uint16_t>(*record, kSystemProcessorRevision);
    info.processorCount = Field<std::uint8_t>(*record, kSystemProcessorCount);
    info.productType = Field<std::uint8_t>(*record, kSystemProductType);
    info.majorVersion = Field<std::uint32_t>(*record, kSystemMajorVersion);
    info.minorVersion = Field<std::uint32_t>(*record, kSystemMinorVersion);
    info.buildNumber = Field<std::uint32_t>(*record, kSystemBuildNumber);
    info.platformId = Field<std::uint32_t>(*record, kSystemPlatformId);
    info.suiteMask = Field<std::uint16_t>(*record, kSystemSuiteMask);
    // Writers leave the offset 0 when there is no service pack string.
    if (const std::uint32_t servicePackRva = Field<std::uint32_t>(*record, kSystemServicePack);
        servicePackRva != 0) {
        const std::optional<std::string> servicePack =
            reader.String("the service pack name", servicePackRva);
        if (!servicePack) {
            return Failure<SystemInfo>(reader);
        }
        info.servicePack = *servicePack;
    }
    // The CPU part is a union whose x86 form (written for AMD64 too) starts with CPUID's vendor;
    // other processors' forms, and writers that leave it empty, give no printable vendor.
    if (info.processorArchitecture == kArchitectureX86 ||
        info.processorArchitecture == kArchitectureAmd64) {
        std::string vendor;
        for (std::uint64_t i = 0; i < kSystemCpuVendorSize; ++i) {
            vendor += static_cast<char>(Field<std::uint8_t>(*record, kSystemCpuVendor + i));
        }
        if (std::all_of(vendor.begin(), vendor.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
            info.cpuVendor = vendor;
            info.cpuVersion = Field<std::uint32_t>(*record, kSystemCpuVersion);
        }
    }
    return info;
}

Result<std::vector<Module>> Minidump::Modules() const {
    const Result<Stream> stream = Require(*this, kModuleListStream, "module list");
    if (!stream) {
        return Result<std::vector<Module>>::Failure(stream.error());
    }
    return ReadList<Module>(
        *this, stream->location, "module list", "module", kModuleSize,
        [](StreamReader& reader, const std::string& part, formats::Bytes record,
           Location at) -> std::optional<Module> {
            Module module;
            module.record = at;
            module.base = Field<std::uint64_t>(record, kModuleBase);
            module.size = Field<std::uint32_t>(record, kModuleSizeOfImage);
            module.checksum = Field<std::uint32_t>(record, kModuleChecksum);
            module.timeDateStamp = Field<std::uint32_t>(record, kModuleTimeDateStamp);
            const std::optional<std::string> name =
                reader.String(part + "'s name", Field<std::uint32_t>(record, kModuleName));
            if (!name) {
                return std::nullopt;
            }
            module.name = *name;
            std::uint32_t* const version[] = {
                &module.version.signature,          &module.version.structVersion,
                &module.version.fileVersionHigh,    &module.version.fileVersionLow,
                &module.version.productVersionHigh, &module.version.productVersionLow,
                &module.version.fileFlagsMask,      &module.version.fileFlags,
                &module.version.fileOs,             &module.version.fileType,
                &module.version.fileSubtype,        &module.version.fileDateHigh,
                &module.version.fileDateLow};
            for (std::size_t field = 0; field < std::size(version); ++field) {
                *version[field] = Field<std::uint32_t>(record, kModuleVersion + 4 * field);
            }
            module.codeView = LocationAt(record, kModuleCodeView);
            module.misc = LocationAt(record, kModuleMisc);
            const std::optional<formats::Bytes> codeView =
                reader.Take(part + "'s CodeView record", module.codeView);
            if (!codeView || !reader.Check(part + "'s misc record", module.misc)) {
                return std::nullopt;
            }
            module.pdb = formats::ParseRsds(*codeView);
            return module;
        });
}

Result<std::vector<Thread>> Minidump::ReadThreadList() const {
    const Result<Stream> stream = Require(*this, kThreadListStream, "thread list");
    if (!stream) {
        return Result<std::vector<Thread>>::Failure(stream.error());
    }
    return ReadList<Thread>(
        *this, stream->location, "thread list", "thread", kThreadSize,
        [](StreamReader& reader, const std::string& part, formats::Bytes record,
           Location) -> std::optional<Thread> {
            Thread thread;
            thread.id = Field<std::uint32_t>(record, kThreadId);
            thread.suspendCount = Field<std::uint32_t>(record, kThreadSuspendCount);
            thread.priorityClass = Field<std::uint32_t>(record, kThreadPriorityClass);
            thread.priority = Field<std::uint32_t>(record, kThreadPriority);
            thread.teb = Field<std::uint64_t>(record, kThreadTeb);
            thread.stackStart = Field<std::uint64_t>(record, kThreadStackStart);
            thread.stack = LocationAt(record, kThreadStack);
            thread.context = LocationAt(record, kThreadContext);
            if (!reader.Check(part + "'s stack", thread.stack) ||
                !reader.Check(part + "'s context", thread.context)) {
                return std::nullopt;
            }
            return thread;
        });
}

Result<std::vector<UnloadedModule>> Minidump::UnloadedModules() const {
    using Unloaded = std::vector<UnloadedModule>;
    const Result<Stream> stream = Require(*this, kUnloadedModuleListStream, "unloaded module list");
    if (!stream) {
        return Result<Unloaded>::Failure(stream.error());
    }
    StreamReader reader(*this, "unloaded module list");
    const std::optional<formats::Bytes> header =
        reader.Take("header", Location{stream->location.rva, kUnloadedListHeaderSize});
    if (!header) {
        return Failure<Unloaded>(reader);
    }
    // The list says how big its header and entries are, so that later writers can grow them.
    const std::uint32_t headerSize = Field<std::uint32_t>(*header, kUnloadedListSizeOfHeader);
    const std::uint32_t entrySize = Field<std::uint32_t>(*header, kUnloadedListSizeOfEntry);
    const std::uint32_t count = Field<std::uint32_t>(*header, kUnloadedListCount);
    if (headerSize < kUnloadedListHeaderSize || entrySize < kUnloadedModuleSize) {
        return Result<Unloaded>::Failure("unloaded module list: header of " +
                                         std::to_string(headerSize) + " bytes, entries of " +
                                         std::to_string(entrySize) + ", fewer than " +
                                         std::to_string(kUnloadedListHeaderSize) + " and " +
                                         std::to_string(kUnloadedModuleSize));
    }
    const std::uint64_t needed = headerSize + std::uint64_t{count} * entrySize;
    if (stream->location.size < needed) {
        return Result<Unloaded>::Failure(
            "unloaded module list: " + std::to_string(count) + " entries need " +
            std::to_string(needed) + " bytes, the stream has " +
            std::to_string(stream->location.size));
    }
    Unloaded modules;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string part = Nth("module", i);
        const std::optional<formats::Bytes> record = reader.Take(
            part, Location{stream->location.rva + headerSize + std::uint64_t{i} * entrySize,
                           kUnloadedModuleSize});
        if (!record || !reader.Charge(part, sizeof(UnloadedModule))) {
            return Failure<Unloaded>(reader);
        }
        UnloadedModule module;
        module.base = Field<std::uint64_t>(*record, kUnloadedModuleBase);
        module.size = Field<std::uint32_t>(*record, kUnloadedModuleSizeOfImage);
        module.checksum = Field<std::uint32_t>(*record, kUnloadedModuleChecksum);
        module.timeDateStamp = Field<std::uint32_t>(*record, kUnloadedModuleTimeDateStamp);
        const std::optional<std::string> name =
            reader.String(part + "'s name", Field<std::uint32_t>(*record, kUnloadedModuleName));
        if (!name) {
            return Failure<Unloaded>(reader);
        }
        module.name = *name;
        modules.push_back(std::move(module));
    }
    return modules;
}

Result<MiscInfo> Minidump::Misc() const {
    // Later versions of the record are longer; the first version's fields lead every one.
    const Result<formats::Bytes> record =
        FixedRecord(*this, kMiscInfoStream, "misc information", "misc information", kMiscInfoSize);
    if (!record) {
        return Result<MiscInfo>::Failure(record.error());
    }
    MiscInfo info;
    info.flags = Field<std::uint32_t>(*record, kMiscFlags);
    if ((info.flags & kMiscFlagProcessId) != 0) {
        info.processId = Field<std::uint32_t>(*record, kMiscProcessId);
    }
    if ((info.flags & kMiscFlagProcessTimes) != 0) {
        info.times = MiscInfo::Times{Field<std::uint32_t>(*record, kMiscProcessCreateTime),
                                     Field<std::uint32_t>(*record, kMiscProcessUserTime),
                                     Field<std::uint32_t>(*record, kMiscProcessKernelTime)};
    }
    return info;
}

Result<std::vector<ThreadName>> Minidump::ThreadNames() const {
    const Result<Stream> stream = Require(*this, kThreadNamesStream, "thread names");
    if (!stream) {
        return Result<std::vector<ThreadName>>::Failure(stream.error());
    }
    return ReadList<ThreadName>(
        *this, stream->location, "thread names", "thread name", kThreadNameSize,
        [](StreamReader& reader, const std::string& part, formats::Bytes record,
           Location) -> std::optional<ThreadName> {
            ThreadName thread;
            thread.threadId = Field<std::uint32_t>(record, kThreadNameThreadId);
            const std::optional<std::string> name =
                reader.String(part, Field<std::uint64_t>(record, kThreadNameRva));
            if (!name) {
                return std::nullopt;
            }
            thread.name = *name;
            return thread;
        });
}

Result<std::vector<MemoryRange>> Minidump::ReadMemoryLists() const {
    using Ranges = std::vector<MemoryRange>;
    Ranges ranges;
    if (const Stream* stream = Find(kMemoryListStream)) {
        const Result<Ranges> listed = ReadList<MemoryRange>(
            *this, stream->location, "memory list", "range", kMemoryDescriptorSize,
            [](StreamReader& reader, const std::string& part, formats::Bytes record,
               Location) -> std::optional<MemoryRange> {
                const MemoryRange range{Field<std::uint64_t>(record, kMemoryStart),
                                        LocationAt(record, kMemoryLocation)};
                if (!reader.Check(part + "'s bytes", range.bytes)) {
                    return std::nullopt;
                }
                return range;
            });
        if (!listed) {
            return listed;
        }
        ranges = *listed;
    }
    if (const Stream* stream = Find(kMemory64ListStream)) {
        StreamReader reader(*this, "64-bit memory list");
        const std::optional<formats::Bytes> header =
            reader.Take("header", Location{stream->location.rva, kMemory64HeaderSize});
        if (!header) {
            return Failure<Ranges>(reader);
        }
        const std::uint64_t count = Field<std::uint64_t>(*header, kMemory64Count);
        // Compared by division: count * 16 could wrap.
        if ((stream->location.size - std::min(stream->location.size, kMemory64HeaderSize)) /
                kMemory64DescriptorSize <
            count) {
            return Result<Ranges>::Failure("64-bit memory list: " + std::to_string(count) +
                                           " ranges do not fit its " +
                                           std::to_string(stream->location.size) + " bytes");
        }
        // The ranges' bytes follow one another from one base offset.
        std::uint64_t rva = Field<std::uint64_t>(*header, kMemory64BaseRva);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string part = Nth("range", i);
            const std::optional<formats::Bytes> record = reader.Take(
                part,
                Location{stream->location.rva + kMemory64HeaderSize + i * kMemory64DescriptorSize,
                         kMemory64DescriptorSize});
            if (!record) {
                return Failure<Ranges>(reader);
            }
            const MemoryRange range{
                Field<std::uint64_t>(*record, kMemory64Start),
                Location{rva, Field<std::uint64_t>(*record, kMemory64DataSize)}};
            if (!reader.Check(part + "'s bytes", range.bytes)) {
                return Failure<Ranges>(reader);
            }
            ranges.push_back(range);
            rva += range.bytes.size;  // cannot wrap: both lie inside the file
        }
    }
    return ranges;
}

namespace {

// The last piece of `index` that starts at or below `address`, the only one that can hold it;
// end() when none does.
std::vector<MemoryRange>::const_iterator PieceAt(const std::vector<MemoryRange>& index,
                                                 std::uint64_t address) {
    const auto after = std::upper_bound(
        index.begin(), index.end(), address,
        [](std::uint64_t value, const MemoryRange& range) { return value < range.start; });
    return after == index.begin() ? index.end() : std::prev(after);
}

// One past a piece's last address; a piece that reaches the top of the address space ends there.
std::uint64_t EndOf(const MemoryRange& piece) {
    const std::uint64_t end = piece.start + piece.bytes.size;
    return end < piece.start ? UINT64_MAX : end;
}

}  // namespace

std::vector<AddressRange> Minidump::Missing(const AddressRange& range) const {
    std::vector<AddressRange> missing;
    if (range.end <= range.start) {
        return missing;
    }
    auto piece = PieceAt(index_, range.start);
    if (piece == index_.end()) {
        piece = index_.begin();
    }
    std::uint64_t next = range.start;
    // The pieces are sorted and apart: walk those that reach into the range.
    for (; piece != index_.end() && piece->start < range.end && next < range.end; ++piece) {
        const std::uint64_t pieceEnd = EndOf(*piece);
        if (pieceEnd <= next) {
            continue;
        }
        if (piece->start > next) {
            missing.push_back({next, piece->start});
        }
        next = pieceEnd;
    }
    if (next < range.end) {
        missing.push_back({next, range.end});
    }
    return missing;
}

std::optional<std::vector<std::uint8_t>> Minidump::ReadMemory(std::uint64_t address,
                                                              std::size_t size) const {
    // The size may come from a damaged record: reserve no more than the file could give.
    std::vector<std::uint8_t> read;
    read.reserve(std::min<std::size_t>(size, bytes_.size()));
    while (read.size() < size) {
        const std::uint64_t at = address + read.size();
        if (at < address) {  // past the top of the address space
            return std::nullopt;
        }
        const auto piece = PieceAt(index_, at);
        if (piece == index_.end()) {
            return std::nullopt;
        }
        const std::uint64_t offset = at - piece->start;
        if (offset >= piece->bytes.size) {
            return std::nullopt;
        }
        const std::uint64_t take =
            std::min<std::uint64_t>(piece->bytes.size - offset, size - read.size());
        const std::span<const std::uint8_t> bytes = *Bytes(piece->bytes);
        read.insert(read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
    }
    return read;
}

std::uint64_t Minidump::HeldUpTo(std::uint64_t address) const {
    auto piece = PieceAt(index_, address);
    std::uint64_t end = address;
    // The pieces after it are sorted and apart: the held run goes on while each starts where the
    // one before it ends.
    for (; piece != index_.end() && piece->start <= end; ++piece) {
        const std::uint64_t pieceEnd = EndOf(*piece);
        if (pieceEnd <= end) {
            break;  // the piece below `address` ends before it
        }
        end = pieceEnd;
    }
    return end;
}

namespace {

// CheckWhole's and CheckReadable's checks; the exception stream must name `crashingThread` when it
// is given, and is read like any other stream otherwise.
Status Check(const Minidump& dump, const std::uint32_t* crashingThread) {
    // The header, the directory and each stream with something in it, by where they start. An
    // empty stream occupies nothing, so it overlaps nothing.
    struct Part {
        Location location;
        std::string name;
    };
    std::vector<Part> parts = {{Location{0, kHeaderSize}, "the header"}};
    if (!dump.streams().empty()) {
        parts.push_back(Part{Location{dump.header().directoryRva,
                                      dump.streams().size() * kDirectoryEntrySize},
                             "the stream directory"});
    }
    for (std::size_t i = 0; i < dump.streams().size(); ++i) {
        const Stream& stream = dump.streams()[i];
        const std::string name =
            "stream " + std::to_string(i) + " (type " + std::to_string(stream.type) + ")";
        const Result<std::span<const std::uint8_t>> bytes = dump.Bytes(stream.location);
        if (!bytes) {
            return Status::Failure(name + " " + bytes.error());
        }
        if (stream.location.size != 0) {
            parts.push_back(Part{stream.location, name});
        }
    }
    std::sort(parts.begin(), parts.end(), [](const Part& left, const Part& right) {
        return left.location.rva < right.location.rva;
    });
    // Sorted by start, the parts are apart when each ends before the next starts. Ends cannot
    // wrap, all being inside the file.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const Part& before = parts[i - 1];
        if (parts[i].location.rva < before.location.rva + before.location.size) {
            return Status::Failure(parts[i].name + " overlaps " + before.name);
        }
    }

    if (crashingThread != nullptr || dump.Find(kExceptionStream) != nullptr) {
        const Result<ExceptionInfo> exception = dump.Exception();
        if (!exception) {
            return Status::Failure(exception.error());
        }
        if (crashingThread != nullptr && exception->threadId != *crashingThread) {
            return Status::Failure("the exception stream names thread " + Hex(exception->threadId) +
                                   ", not " + Hex(*crashingThread));
        }
    }
    // Every other stream this reader knows, with everything it points at, when present.
    const std::pair<std::uint32_t, std::string (*)(const Minidump&)> known[] = {
        {kThreadListStream, [](const Minidump& d) { return d.Threads().error(); }},
        {kModuleListStream, [](const Minidump& d) { return d.Modules().error(); }},
        {kSystemInfoStream, [](const Minidump& d) { return d.System().error(); }},
        {kUnloadedModuleListStream, [](const Minidump& d) { return d.UnloadedModules().error(); }},
        {kMiscInfoStream, [](const Minidump& d) { return d.Misc().error(); }},
        {kThreadNamesStream, [](const Minidump& d) { return d.ThreadNames().error(); }},
    };
    for (const auto& [type, check] : known) {
        if (dump.Find(type) != nullptr) {
            if (std::string error = check(dump); !error.empty()) {
                return Status::Failure(error);
            }
        }
    }
    if (!dump.Memory()) {
        return Status::Failure(dump.Memory().error());
    }
    return Status::Ok();
}

}  // namespace

Status CheckWhole(const Minidump& dump, std::uint32_t crashingThread) {
    return Check(dump, &crashingThread);
}

Status CheckReadable(const Minidump& dump) { return Check(dump, nullptr); }

}  // namespace formats::minidump
