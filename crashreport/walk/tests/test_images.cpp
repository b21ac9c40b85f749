// The builders of the walk's tests: an x64 image with a caller, .eh_frame sections, memory.
#include "crashreport/walk/tests/test_images.h"

#include <algorithm>

namespace crashreport::testing {
namespace {

std::uint32_t Align(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::uint32_t EhFrame::Cie(const ByteVector& instructions) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    ByteWriter body;
    body.U32(0).U8(1).Raw({'z', 'R', 0}).Uleb(1).Sleb(-4).U8(8).Uleb(1).U8(0x1B).Raw(instructions);
    ByteVector contents = body;
    contents.resize(Align(static_cast<std::uint32_t>(contents.size()), 4), 0);  // DW_CFA_nop
    Raw(ByteWriter().U32(static_cast<std::uint32_t>(contents.size())).Raw(contents));
    return at;
}

void EhFrame::Fde(std::uint32_t cie, std::uint32_t begin, std::uint32_t size,
                  const ByteVector& instructions) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    const auto pcRelative = static_cast<std::uint32_t>(begin - (address_ + at + 8));
    ByteWriter body;
    body.U32(at + 4 - cie).U32(pcRelative).U32(size).Uleb(0).Raw(instructions);
    ByteVector contents = body;
    contents.resize(Align(static_cast<std::uint32_t>(contents.size()), 4), 0);
    Raw(ByteWriter().U32(static_cast<std::uint32_t>(contents.size())).Raw(contents));
}

void EhFrame::Long(const ByteVector& contents) {
    Raw(ByteWriter().U32(0xFFFFFFFF).U64(contents.size()).Raw(contents));
}

ImageRecipe CallerImage() {
    ByteVector text(0x200, 0x90);
    text[0x100] = 0xE8;
    ByteWriter xdata;
    xdata.U8(1).U8(5).U8(2).U8(0).U16(0x5 | (2 | 3 << 4) << 8).U16(0x1 | (0 | kBx << 4) << 8);
    ByteWriter pdata;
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
    for (unsigned i = 0; i < size; ++i) {
        bytes_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::optional<std::uint64_t> FakeMemory::Read(std::uint64_t address, unsigned size) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const auto found = bytes_.find(address + i);
        if (found == bytes_.end()) {
            return std::nullopt;
        }
        value |= std::uint64_t{found->second} << (8 * i);
    }
    return value;
}

}  // namespace crashreport::testing
