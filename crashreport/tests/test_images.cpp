/*
 * Encodes PE images, .eh_frame entries and sparse process memory from short descriptions. Emit
 * appends little-endian fields to a growing buffer, while Poke overwrites fields at fixed offsets
 * in headers that already exist. BuildImage fills a zeroed header block, then appends each
 * section's data and, last, the string table; MapImage takes those headers and places the same
 * data by RVA. An EhFrame buffer grows in call order, so Cie has to run before the Fde that takes
 * its returned offset. FakeMemory keeps one map entry per byte that was put.
 */
#include "crashreport/tests/test_images.h"

#include <algorithm>

namespace crashreport::testing {
namespace {

constexpr std::uint32_t kFileAlignment = 0x200;
// In an x64 image the section table starts at 0x40 + 4 + 20 + 240 = 0x148, which leaves room for
// 17 section headers of 40 bytes before the first section's data.
constexpr std::uint32_t kHeadersSize = 0x400;
constexpr std::uint32_t kPeOffset = 0x40;

// Rounds up: 0x201 becomes 0x400 at an alignment of 0x200, and 0 stays 0.
std::uint32_t Align(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Overwrites bytes in place, lowest first, and never grows the vector: at() throws when the field
// lies outside it.
void Poke(ByteVector& bytes, std::size_t at, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t VirtualSize(const SectionRecipe& section) {
    return section.virtualSize != 0 ? section.virtualSize
                                    : static_cast<std::uint32_t>(section.data.size());
}

}  // namespace

Emit& Emit::U8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}
Emit& Emit::U16(std::uint16_t value) {
    return U8(static_cast<std::uint8_t>(value)).U8(static_cast<std::uint8_t>(value >> 8));
}
Emit& Emit::U32(std::uint32_t value) {
    return U16(static_cast<std::uint16_t>(value)).U16(static_cast<std::uint16_t>(value >> 16));
}
Emit& Emit::U64(std::uint64_t value) {
    return U32(static_cast<std::uint32_t>(value)).U32(static_cast<std::uint32_t>(value >> 32));
}
Emit& Emit::Uleb(std::uint64_t value) {
    // The loop runs at least once, so 0 still takes one byte. 300 becomes AC 02: its low seven
    // bits with the continuation bit, then the rest.
    do {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        U8(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
    return *this;
}
Emit& Emit::Sleb(std::int64_t value) {
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        // Stops once the remaining bits merely repeat this byte's sign bit. -4 fits in 7C, but 64
        // needs C0 00, because 40 alone would read back as -64.
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        U8(done ? byte : byte | 0x80);
        if (done) {
            return *this;
        }
    }
}
Emit& Emit::Raw(const ByteVector& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}
Emit& Emit::Zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
}

std::uint32_t SizeOfImage(const ImageRecipe& recipe) {
    std::uint32_t end = 0x1000;
    for (const SectionRecipe& section : recipe.sections) {
        // An empty section counts as one byte, so it still gets a page. For CallerImage the last
        // section ends at 0x3008, which rounds up to 0x4000.
        end = std::max(end, section.rva + std::max<std::uint32_t>(VirtualSize(section), 1));
    }
    return Align(end, 0x1000);
}

ByteVector BuildImage(const ImageRecipe& recipe) {
    // Both sizes hold 16 data directories of 8 bytes: 112 + 128 for PE32+, 96 + 128 for PE32.
    const std::uint32_t optionalSize = recipe.is64 ? 240 : 224;
    ByteVector file(kHeadersSize, 0);
    Poke(file, 0, 0x5A4D, 2);
    Poke(file, 0x3C, kPeOffset, 4);
    Poke(file, kPeOffset, 0x00004550, 4);
    const std::size_t coff = kPeOffset + 4;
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
    std::vector<std::size_t> nameOffsets;
    for (const SectionRecipe& section : recipe.sections) {
        std::string name = section.name;
        // A name of exactly 8 characters fills its field without a terminator. The first longer
        // one is written as "/4", since offsets count the table's own 4-byte size.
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
            // The file's size is taken before the data is appended, so it is this section's
            // offset. Padding each section to rawSize keeps the next offset a multiple of 0x200.
            Poke(file, header + 20, file.size(), 4);
            file.insert(file.end(), section.data.begin(), section.data.end());
            file.resize(file.size() + (rawSize - section.data.size()), 0);
        }
        Poke(file, header + 36, section.characteristics, 4);
        header += 40;
    }
    if (!strings.empty()) {
        Poke(file, coff + 8, file.size(), 4);  // no symbols: the string table starts right there
        Emit table;
        table.U32(static_cast<std::uint32_t>(4 + strings.size()));
        file.insert(file.end(), table.bytes().begin(), table.bytes().end());
        file.insert(file.end(), strings.begin(), strings.end());
    }
    return file;
}

ByteVector MapImage(const ImageRecipe& recipe) {
    const ByteVector file = BuildImage(recipe);
    ByteVector mapped(SizeOfImage(recipe), 0);
    // The headers come from the built file, the data from the recipe. Whatever lies between
    // sections or past their data stays zero.
    std::copy_n(file.begin(), kHeadersSize, mapped.begin());
    for (const SectionRecipe& section : recipe.sections) {
        std::copy(section.data.begin(), section.data.end(),
                  mapped.begin() + static_cast<std::ptrdiff_t>(section.rva));
    }
    return mapped;
}

ByteVector DebugDirectoryWithRsds(std::uint32_t directoryRva,
                                  const std::vector<std::uint8_t>& signature) {
    constexpr std::uint32_t kEntrySize = 28;
    Emit record;
    // The record ends in an empty path, just its terminator. A 16-byte signature makes it 4 + 16 +
    // 4 + 1 = 25 bytes, the size that the directory entry states.
    record.U32(0x53445352).Raw(signature).U32(1).U8(0);
    Emit data;
    data.U32(0)
        .U32(0)
        .U16(0)
        .U16(0)
        .U32(2)
        .U32(static_cast<std::uint32_t>(record.bytes().size()))
        .U32(directoryRva + kEntrySize)
        .U32(0)
        .Raw(record);
    return data;
}

std::uint32_t EhFrame::Cie(const ByteVector& instructions) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    Emit body;
    body.U32(0).U8(1).Raw({'z', 'R', 0}).Uleb(1).Sleb(-4).U8(8).Uleb(1).U8(0x1B).Raw(instructions);
    ByteVector contents = body;
    // The padding belongs to the entry and is counted in its length, so the next entry starts on a
    // 4-byte boundary again.
    contents.resize(Align(static_cast<std::uint32_t>(contents.size()), 4), 0);  // DW_CFA_nop
    Raw(Emit().U32(static_cast<std::uint32_t>(contents.size())).Raw(contents));
    return at;
}

void EhFrame::Fde(std::uint32_t cie, std::uint32_t begin, std::uint32_t size,
                  const ByteVector& instructions) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    // The begin field lies 8 bytes into the entry, after the length and the CIE pointer. With the
    // section at 0x405000 and the entry at 0x14, begin 0x401000 is stored as 0x401000 - 0x40501C =
    // -0x401C.
    const auto pcRelative = static_cast<std::uint32_t>(begin - (address_ + at + 8));
    Emit body;
    // The CIE pointer is the distance back from its own field, not from the entry: a CIE at 0 and
    // an FDE at 0x18 give 0x1C.
    body.U32(at + 4 - cie).U32(pcRelative).U32(size).Uleb(0).Raw(instructions);
    ByteVector contents = body;
    contents.resize(Align(static_cast<std::uint32_t>(contents.size()), 4), 0);
    Raw(Emit().U32(static_cast<std::uint32_t>(contents.size())).Raw(contents));
}

void EhFrame::Long(const ByteVector& contents) {
    Raw(Emit().U32(0xFFFFFFFF).U64(contents.size()).Raw(contents));
}

ImageRecipe CallerImage() {
    ByteVector text(0x200, 0x90);
    text[0x100] = 0xE8;
    Emit xdata;
    // Unwind codes stand in reverse order of the prologue: at offset 5 the allocation of 3 * 8 + 8
    // = 0x20 bytes, at offset 1 the push. The bytes in .text stay 0x90, so the prologue exists in
    // the unwind info alone.
    xdata.U8(1).U8(5).U8(2).U8(0).U16(0x5 | (2 | 3 << 4) << 8).U16(0x1 | (0 | kBx << 4) << 8);
    Emit pdata;
    pdata.U32(0x1000).U32(0x1040).U32(0x3000);
    ImageRecipe recipe;
    recipe.sections = {{".text", 0x1000, text, kCode, 0},
                       {".pdata", 0x2000, pdata, kData, 0},
                       {".xdata", 0x3000, xdata, kData, 0}};
    recipe.directories[3] = {0x2000, 12};
    return recipe;
}

ByteVector GccCieInstructions() {
    return {0x0C, 0x04, 0x04, 0x88, 0x01};
}

void FakeMemory::Put(std::uint64_t address, std::uint64_t value, unsigned size) {
    // Bytes are stored one by one, so a later Put replaces just the bytes it overlaps.
    for (unsigned i = 0; i < size; ++i) {
        bytes_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::optional<std::uint64_t> FakeMemory::Read(std::uint64_t address, unsigned size) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const auto found = bytes_.find(address + i);
        // One missing byte fails the whole read, but a read may span several adjoining stretches.
        if (found == bytes_.end()) {
            return std::nullopt;
        }
        value |= std::uint64_t{found->second} << (8 * i);
    }
    return value;
}

}  // namespace crashreport::testing
