#include "crashreport/pe_image.h"

#include <algorithm>
#include <cstdio>

namespace crashreport {
namespace {

constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kCodeContents = 0x00000020;  // IMAGE_SCN_CNT_CODE
constexpr std::uint32_t kExecutable = 0x20000000;    // IMAGE_SCN_MEM_EXECUTE
constexpr unsigned kExceptionDirectory = 3;
constexpr unsigned kDebugDirectory = 6;
constexpr std::uint32_t kDebugTypeCodeView = 2;
constexpr std::uint32_t kRsdsSignature = 0x53445352;  // "RSDS"
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSymbolSize = 18;
constexpr std::uint32_t kDebugEntrySize = 28;
constexpr std::uint32_t kRuntimeFunctionSize = 12;

// A section name of the form "/<decimal offset>" names a string in the COFF string table, which
// follows the symbol table; binutils writes names longer than 8 characters (".eh_frame") so,
// and keeps the string table when it strips the symbols.
std::string SectionName(Bytes file, Bytes rawName, std::uint64_t stringTable, bool haveStrings) {
    std::string name(rawName.begin(), std::find(rawName.begin(), rawName.end(), 0));
    if (!haveStrings || name.size() < 2 || name[0] != '/' ||
        name.find_first_not_of("0123456789", 1) != std::string::npos || name.size() > 8) {
        return name;
    }
    const std::uint64_t at = stringTable + std::stoull(name.substr(1));
    if (at >= file.size()) {
        return name;
    }
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(at);
    return std::string(begin, std::find(begin, file.end(), 0));
}

}  // namespace

std::string BuildIdText(const BuildId& id) {
    constexpr std::size_t kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text;
    for (const std::size_t at : kTextOrder) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", id[at]);
        text += digits;
    }
    return text;
}

bool PeSection::executable() const {
    return (characteristics & (kCodeContents | kExecutable)) != 0;
}

std::optional<PeImage> PeImage::Parse(std::vector<std::uint8_t> bytes, Layout layout) {
    PeImage image;
    image.bytes_ = std::move(bytes);
    image.layout_ = layout;
    const Bytes file(image.bytes_);
    if (ReadLe<std::uint16_t>(file, 0) != 0x5A4D) {  // "MZ"
        return std::nullopt;
    }
    const std::optional<std::uint32_t> peOffset = ReadLe<std::uint32_t>(file, 0x3C);
    if (!peOffset || ReadLe<std::uint32_t>(file, *peOffset) != kPeSignature) {
        return std::nullopt;
    }
    const std::uint64_t coff = std::uint64_t{*peOffset} + 4;
    const auto sectionCount = ReadLe<std::uint16_t>(file, coff + 2);
    const auto timeDateStamp = ReadLe<std::uint32_t>(file, coff + 4);
    const auto symbolTable = ReadLe<std::uint32_t>(file, coff + 8);
    const auto symbolCount = ReadLe<std::uint32_t>(file, coff + 12);
    const auto optionalSize = ReadLe<std::uint16_t>(file, coff + 16);
    const std::uint64_t optional = coff + 20;
    const auto magic = ReadLe<std::uint16_t>(file, optional);
    if (!sectionCount || !timeDateStamp || !symbolTable || !symbolCount || !optionalSize ||
        !magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic)) {
        return std::nullopt;
    }
    image.timeDateStamp_ = *timeDateStamp;
    image.is64_ = *magic == kPe32PlusMagic;
    std::optional<std::uint64_t> imageBase = ReadLe<std::uint64_t>(file, optional + 24);
    if (!image.is64_) {
        imageBase = ReadLe<std::uint32_t>(file, optional + 28);
    }
    const auto sizeOfImage = ReadLe<std::uint32_t>(file, optional + 56);
    const auto sizeOfHeaders = ReadLe<std::uint32_t>(file, optional + 60);
    const std::uint64_t directoryCountAt = optional + (image.is64_ ? 108 : 92);
    const auto directoryCount = ReadLe<std::uint32_t>(file, directoryCountAt);
    if (!imageBase || !sizeOfImage || !sizeOfHeaders || !directoryCount) {
        return std::nullopt;
    }
    image.imageBase_ = *imageBase;
    image.sizeOfImage_ = *sizeOfImage;
    image.sizeOfHeaders_ = *sizeOfHeaders;
    // Only the directories that lie inside the optional header count.
    for (std::uint32_t i = 0; i < *directoryCount && i < 16; ++i) {
        const std::uint64_t at = directoryCountAt + 4 + 8 * std::uint64_t{i};
        const auto rva = ReadLe<std::uint32_t>(file, at);
        const auto size = ReadLe<std::uint32_t>(file, at + 4);
        if (!rva || !size || at + 8 > optional + *optionalSize) {
            break;
        }
        image.directories_.push_back({*rva, *size});
    }

    const std::uint64_t stringTable =
        std::uint64_t{*symbolTable} + std::uint64_t{*symbolCount} * kSymbolSize;
    const bool haveStrings = layout == Layout::kFile && *symbolTable != 0;
    const std::uint64_t sectionTable = optional + *optionalSize;
    for (std::uint32_t i = 0; i < *sectionCount; ++i) {
        const std::optional<Bytes> header =
            Slice(file, sectionTable + std::uint64_t{i} * kSectionHeaderSize, kSectionHeaderSize);
        if (!header) {
            return std::nullopt;
        }
        PeSection section;
        section.name = SectionName(file, header->first(8), stringTable, haveStrings);
        section.virtualSize = *ReadLe<std::uint32_t>(*header, 8);
        section.rva = *ReadLe<std::uint32_t>(*header, 12);
        section.rawSize = *ReadLe<std::uint32_t>(*header, 16);
        section.rawOffset = *ReadLe<std::uint32_t>(*header, 20);
        section.characteristics = *ReadLe<std::uint32_t>(*header, 36);
        image.sections_.push_back(std::move(section));
    }
    return image;
}

const PeSection* PeImage::FindSection(std::string_view name) const {
    for (const PeSection& section : sections_) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

std::optional<PeImage::EhFrameData> PeImage::EhFrame() const {
    const PeSection* section = FindSection(".eh_frame");
    const std::optional<Bytes> bytes = section ? Contents(*section) : std::nullopt;
    if (!bytes) {
        return std::nullopt;
    }
    return EhFrameData{*bytes, imageBase_ + section->rva};
}

std::optional<Bytes> PeImage::Contents(const PeSection& section) const {
    // A section's virtual size may be smaller than its file-aligned raw size, or larger (the rest
    // is zero-filled when loaded, and not held here).
    const std::uint32_t stored =
        std::min(section.rawSize, section.virtualSize != 0 ? section.virtualSize : section.rawSize);
    if (layout_ == Layout::kMapped) {
        return Slice(bytes_, section.rva,
                     section.virtualSize != 0 ? section.virtualSize : section.rawSize);
    }
    if (section.rawOffset == 0) {
        return std::nullopt;
    }
    return Slice(bytes_, section.rawOffset, stored);
}

Bytes PeImage::ReadUpTo(std::uint32_t rva, std::uint32_t size) const {
    Bytes held;
    std::uint32_t start = rva;
    if (rva < sizeOfHeaders_) {
        held = Bytes(bytes_).first(std::min<std::size_t>(sizeOfHeaders_, bytes_.size()));
    } else {
        for (const PeSection& section : sections_) {
            if (rva >= section.rva &&
                rva - section.rva < std::max(section.virtualSize, section.rawSize)) {
                held = Contents(section).value_or(Bytes());
                start = rva - section.rva;
                break;
            }
        }
    }
    if (start >= held.size()) {
        return {};
    }
    return held.subspan(start, std::min<std::size_t>(size, held.size() - start));
}

std::optional<Bytes> PeImage::Read(std::uint32_t rva, std::uint32_t size) const {
    const Bytes held = ReadUpTo(rva, size);
    if (held.size() != size) {
        return std::nullopt;
    }
    return held;
}

bool PeImage::IsCode(std::uint32_t rva) const {
    return std::any_of(sections_.begin(), sections_.end(), [rva](const PeSection& section) {
        return section.executable() && rva >= section.rva &&
               rva - section.rva < std::max(section.virtualSize, section.rawSize);
    });
}

PeImage::Directory PeImage::DataDirectory(unsigned index) const {
    return index < directories_.size() ? directories_[index] : Directory{};
}

std::optional<RuntimeFunction> PeImage::FindRuntimeFunction(std::uint32_t rva) const {
    const Directory directory = DataDirectory(kExceptionDirectory);
    if (!is64_ || directory.size < kRuntimeFunctionSize) {
        return std::nullopt;
    }
    const std::optional<Bytes> table = Read(directory.rva, directory.size);
    if (!table) {
        return std::nullopt;
    }
    // The linker sorts the table by begin address: a binary search finds the last entry that
    // begins at or before `rva`.
    std::size_t low = 0;
    std::size_t high = table->size() / kRuntimeFunctionSize;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (*ReadLe<std::uint32_t>(*table, middle * kRuntimeFunctionSize) <= rva) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return std::nullopt;
    }
    const std::size_t at = (low - 1) * kRuntimeFunctionSize;
    const RuntimeFunction entry{*ReadLe<std::uint32_t>(*table, at),
                                *ReadLe<std::uint32_t>(*table, at + 4),
                                *ReadLe<std::uint32_t>(*table, at + 8)};
    if (rva >= entry.end) {
        return std::nullopt;
    }
    return entry;
}

std::optional<Bytes> PeImage::DebugData(std::uint32_t rva, std::uint32_t fileOffset,
                                        std::uint32_t size) const {
    if (layout_ == Layout::kFile && fileOffset != 0) {
        return Slice(bytes_, fileOffset, size);
    }
    return Read(rva, size);
}

std::optional<BuildId> PeImage::buildId() const {
    const std::optional<CodeView> record = codeView();
    if (!record) {
        return std::nullopt;
    }
    return record->buildId;
}

std::optional<PeImage::CodeView> PeImage::codeView() const {
    const Directory directory = DataDirectory(kDebugDirectory);
    const std::optional<Bytes> entries = Read(directory.rva, directory.size);
    if (directory.size == 0 || !entries) {
        return std::nullopt;
    }
    for (std::uint32_t at = 0; at + kDebugEntrySize <= entries->size(); at += kDebugEntrySize) {
        if (*ReadLe<std::uint32_t>(*entries, at + 12) != kDebugTypeCodeView) {
            continue;
        }
        const std::uint32_t size = *ReadLe<std::uint32_t>(*entries, at + 16);
        const std::optional<Bytes> record =
            DebugData(*ReadLe<std::uint32_t>(*entries, at + 20),
                      *ReadLe<std::uint32_t>(*entries, at + 24), size);
        // "RSDS", the 16 signature bytes, the age, the PDB name.
        if (!record || size < 24 || ReadLe<std::uint32_t>(*record, 0) != kRsdsSignature) {
            continue;
        }
        CodeView codeView;
        std::copy_n(record->begin() + 4, codeView.buildId.size(), codeView.buildId.begin());
        codeView.age = *ReadLe<std::uint32_t>(*record, 20);
        const Bytes name = record->subspan(24);
        codeView.pdbName.assign(name.begin(), std::find(name.begin(), name.end(), 0));
        return codeView;
    }
    return std::nullopt;
}

}  // namespace crashreport
