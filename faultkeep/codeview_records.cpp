#include "faultkeep/codeview_records.h"

#include <algorithm>

namespace faultkeep {
namespace {

// Offsets in the PE headers and records (Microsoft's PE format documentation).
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffset = 0x3C;   // e_lfanew
constexpr std::size_t kNtHeadersSize = 24;       // "PE\0\0" and the file header
constexpr std::size_t kOptionalSizeOffset = 20;  // SizeOfOptionalHeader, from "PE\0\0"
constexpr std::size_t kTimeDateStampOffset = 8;   // the file header's, from "PE\0\0"
constexpr std::size_t kSizeOfImageOffset = 56;   // in the optional header, PE32 and PE32+ alike
constexpr std::uint16_t kPe32 = 0x10B;
constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr std::size_t kDebugDirectory = 6;
constexpr std::size_t kDebugEntrySize = 28;  // IMAGE_DEBUG_DIRECTORY
constexpr std::uint32_t kDebugTypeCodeView = 2;
// More entries than any linker writes; bounds the read of a damaged directory.
constexpr std::uint32_t kMaxDebugEntries = 32;
// MINIDUMP_MODULE's CvRecord: a 32-bit size, then a 32-bit file offset.
constexpr std::uint64_t kCodeViewDescriptorOffset = 76;

std::uint32_t Read32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t Read16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Whether `size` bytes from `rva` lie inside an image of `imageSize` bytes.
bool InImage(std::uint64_t rva, std::uint64_t size, std::uint32_t imageSize) {
    return size <= imageSize && rva <= imageSize - size;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> LoadedCodeViewRecord(const ProcessReader& read,
                                                              std::uint64_t base,
                                                              std::uint32_t imageSize,
                                                              std::uint32_t timeDateStamp) {
    if (!InImage(0, kDosHeaderSize, imageSize)) {
        return std::nullopt;
    }
    const auto dos = read(base, kDosHeaderSize);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') {
        return std::nullopt;
    }
    const std::uint32_t nt = Read32(*dos, kNewHeaderOffset);
    if (!InImage(nt, kNtHeadersSize, imageSize)) {
        return std::nullopt;
    }
    const auto headers = read(base + nt, kNtHeadersSize);
    if (!headers || Read32(*headers, 0) != 0x00004550 ||  // "PE\0\0"
        Read32(*headers, kTimeDateStampOffset) != timeDateStamp) {
        return std::nullopt;
    }
    const std::uint16_t optionalSize = Read16(*headers, kOptionalSizeOffset);
    if (!InImage(std::uint64_t{nt} + kNtHeadersSize, optionalSize, imageSize) || optionalSize < 2) {
        return std::nullopt;
    }
    const auto optional = read(base + nt + kNtHeadersSize, optionalSize);
    if (!optional) {
        return std::nullopt;
    }
    // PE32+ widens four fields ahead of the data directories by four bytes each.
    const std::uint16_t magic = Read16(*optional, 0);
    if ((magic != kPe32 && magic != kPe32Plus) || optionalSize < kSizeOfImageOffset + 4 ||
        Read32(*optional, kSizeOfImageOffset) != imageSize) {
        return std::nullopt;
    }
    const std::size_t countAt = magic == kPe32Plus ? 108 : 92;
    const std::size_t debugAt = countAt + 4 + 8 * kDebugDirectory;
    if (optionalSize < debugAt + 8 || Read32(*optional, countAt) <= kDebugDirectory) {
        return std::nullopt;
    }
    const std::uint32_t directoryRva = Read32(*optional, debugAt);
    const std::uint32_t entries =
        std::min(Read32(*optional, debugAt + 4) / std::uint32_t{kDebugEntrySize}, kMaxDebugEntries);
    if (directoryRva == 0 || entries == 0 ||
        !InImage(directoryRva, std::uint64_t{entries} * kDebugEntrySize, imageSize)) {
        return std::nullopt;
    }
    const auto directory = read(base + directoryRva, entries * kDebugEntrySize);
    if (!directory) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = i * kDebugEntrySize;
        if (Read32(*directory, entry + 12) != kDebugTypeCodeView) {
            continue;
        }
        // In a loaded image the record is found by its address; the file offset means nothing.
        const std::uint32_t size = Read32(*directory, entry + 16);
        const std::uint32_t rva = Read32(*directory, entry + 20);
        if (rva == 0 || size < 4 || size > kMaxCodeViewRecord || !InImage(rva, size, imageSize)) {
            return std::nullopt;
        }
        return read(base + rva, size);
    }
    return std::nullopt;
}

std::vector<FileEdit> CodeViewEdits(const minidump::Minidump& dump, const ProcessReader& read) {
    const minidump::Result<std::vector<minidump::Module>> modules = dump.Modules();
    if (!modules) {
        return {};
    }
    FileEdit appended{dump.fileSize(), {}};
    std::vector<FileEdit> descriptors;
    for (const minidump::Module& module : *modules) {
        if (module.codeView.size != 0) {
            continue;
        }
        const auto record =
            LoadedCodeViewRecord(read, module.base, module.size, module.timeDateStamp);
        if (!record) {
            continue;
        }
        const std::uint64_t end = appended.offset + appended.bytes.size();
        const std::uint64_t at = (end + 3) / 4 * 4;
        // A minidump addresses its contents with 32-bit offsets.
        if (at + record->size() > UINT32_MAX) {
            break;
        }
        appended.bytes.resize(at - appended.offset, 0);
        appended.bytes.insert(appended.bytes.end(), record->begin(), record->end());
        FileEdit descriptor{module.record.rva + kCodeViewDescriptorOffset, {}};
        Append32(descriptor.bytes, static_cast<std::uint32_t>(record->size()));
        Append32(descriptor.bytes, static_cast<std::uint32_t>(at));
        descriptors.push_back(std::move(descriptor));
    }
    if (descriptors.empty()) {
        return {};
    }
    std::vector<FileEdit> edits{std::move(appended)};
    edits.insert(edits.end(), descriptors.begin(), descriptors.end());
    return edits;
}

}  // namespace faultkeep
