#include "formats/testing/image_builder.h"

#include <algorithm>

namespace formats::testing {
namespace {

// The offsets below are written from Microsoft's PE documentation, not taken from
// formats/pe_layout.h, so that a wrong offset there fails the tests instead of agreeing with them.

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kHeadersSize = 0x400;

std::uint32_t Align(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

std::uint32_t VirtualSize(const SectionRecipe& section) {
    return section.virtualSize != 0 ? section.virtualSize
                                    : static_cast<std::uint32_t>(section.data.size());
}

}  // namespace

std::uint32_t SizeOfImage(const ImageRecipe& recipe) {
    std::uint32_t end = 0x1000;
    for (const SectionRecipe& section : recipe.sections) {
        end = std::max(end, section.rva + std::max<std::uint32_t>(VirtualSize(section), 1));
    }
    return Align(end, 0x1000);
}

ByteVector BuildImage(const ImageRecipe& recipe) {
    const std::uint32_t optionalSize = recipe.is64 ? 240 : 224;
    ByteVector file(kHeadersSize, 0);
    Poke(file, 0, 0x5A4D, 2);
    Poke(file, 0x3C, kPeHeaderOffset, 4);
    Poke(file, kPeHeaderOffset, 0x00004550, 4);
    const std::size_t coff = kPeHeaderOffset + 4;
    Poke(file, coff, recipe.is64 ? 0x8664 : 0x14C, 2);
    Poke(file, coff + 2, recipe.sections.size(), 2);
    Poke(file, coff + 4, recipe.timeDateStamp, 4);
    Poke(file, coff + 16, optionalSize, 2);
    const std::size_t optional = coff + 20;
    Poke(file, optional, recipe.is64 ? 0x20B : 0x10B, 2);
    if (recipe.is64) {
        Poke(file, optional + 24, recipe.imageBase, 8);
    } else {
        Poke(file, optional + 28, recipe.imageBase, 4);
    }
    Poke(file, optional + 32, 0x1000, 4);
    Poke(file, optional + 36, kFileAlignment, 4);
    Poke(file, optional + 56, SizeOfImage(recipe), 4);
    Poke(file, optional + 60, kHeadersSize, 4);
    const std::size_t directories = optional + (recipe.is64 ? 112 : 96);
    Poke(file, directories - 4, 16, 4);
    for (const auto& [index, directory] : recipe.directories) {
        Poke(file, directories + 8 * index, directory.first, 4);
        Poke(file, directories + 8 * index + 4, directory.second, 4);
    }

    std::string strings;
    std::size_t header = optional + optionalSize;
    for (const SectionRecipe& section : recipe.sections) {
        std::string name = section.name;
        if (name.size() > 8) {
            const std::size_t offset = 4 + strings.size();  // past the table's size field
            strings += section.name + '\0';
            name = "/" + std::to_string(offset);
        }
        std::copy(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(header));
        Poke(file, header + 8, VirtualSize(section), 4);
        Poke(file, header + 12, section.rva, 4);
        const auto rawSize = Align(static_cast<std::uint32_t>(section.data.size()), kFileAlignment);
        Poke(file, header + 16, rawSize, 4);
        if (!section.data.empty()) {
            Poke(file, header + 20, file.size(), 4);
            file.insert(file.end(), section.data.begin(), section.data.end());
            file.resize(file.size() + (rawSize - section.data.size()), 0);
        }
        Poke(file, header + 36, section.characteristics, 4);
        header += 40;
    }
    if (!strings.empty()) {
        Poke(file, coff + 8, file.size(), 4);  // no symbols: the string table starts right there
        ByteWriter table;
        table.U32(static_cast<std::uint32_t>(4 + strings.size()));
        file.insert(file.end(), table.bytes().begin(), table.bytes().end());
        file.insert(file.end(), strings.begin(), strings.end());
    }
    return file;
}

ByteVector MapImage(const ImageRecipe& recipe) {
    const ByteVector file = BuildImage(recipe);
    ByteVector mapped(SizeOfImage(recipe), 0);
    std::copy_n(file.begin(), kHeadersSize, mapped.begin());
    for (const SectionRecipe& section : recipe.sections) {
        std::copy(section.data.begin(), section.data.end(),
                  mapped.begin() + static_cast<std::ptrdiff_t>(section.rva));
    }
    return mapped;
}

ByteVector Rsds(const std::vector<std::uint8_t>& signature, std::uint32_t age,
                const std::string& pdbName) {
    return ByteWriter()
        .U32(0x53445352)  // "RSDS"
        .Raw(signature)
        .U32(age)
        .Raw(ByteVector(pdbName.begin(), pdbName.end()))
        .U8(0);
}

ByteVector DebugDirectoryWithRsds(std::uint32_t directoryRva,
                                  const std::vector<std::uint8_t>& signature) {
    const ByteVector record = Rsds(signature);
    return ByteWriter()
        .Zeros(12)
        .U32(2)  // IMAGE_DEBUG_TYPE_CODEVIEW
        .U32(static_cast<std::uint32_t>(record.size()))
        .U32(directoryRva + 28)
        .U32(0)
        .Raw(record);
}

}  // namespace formats::testing
