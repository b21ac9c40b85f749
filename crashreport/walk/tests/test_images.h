// What the report's tests build besides images and dumps (formats/testing): an image with a
// caller and a callee, .eh_frame sections and process memory.
#pragma once

#include "crashreport/walk/registers.h"
#include "formats/testing/image_builder.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashreport::testing {

using formats::testing::BuildImage;
using formats::testing::ByteVector;
using formats::testing::ByteWriter;
using formats::testing::DebugDirectoryWithRsds;
using formats::testing::ImageRecipe;
using formats::testing::kCode;
using formats::testing::kData;
using formats::testing::MapImage;
using formats::testing::SectionRecipe;
using formats::testing::SizeOfImage;

// An x64 image with function A at 0x1000-0x1040 (push rbx; sub rsp,0x20, its unwind info in
// .xdata at 0x3000, its table entry in .pdata at 0x2000) and a call at 0x1100 that returns to
// 0x1105 in leaf code. Tests add the sections their case needs.
ImageRecipe CallerImage();

// An .eh_frame section as GCC writes it for i386: CIEs with augmentation "zR" and pc-relative
// 4-byte pointers, FDEs pointing back at them.
class EhFrame {
public:
    explicit EhFrame(std::uint64_t sectionAddress) : address_(sectionAddress) {}
    // A CIE (code alignment 1, data alignment -4, return column 8) whose initial instructions
    // are `instructions`; returns its offset.
    std::uint32_t Cie(const ByteVector& instructions);
    // An FDE for [begin, begin + size) under the CIE at `cie`.
    void Fde(std::uint32_t cie, std::uint32_t begin, std::uint32_t size,
             const ByteVector& instructions);
    // An entry in the 64-bit length form, with the given contents after the length.
    void Long(const ByteVector& contents);
    void Raw(const ByteVector& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    const ByteVector& bytes() const { return bytes_; }

private:
    std::uint64_t address_;
    ByteVector bytes_;
};

// The instructions of the CIE GCC writes for i386: CFA = esp + 4, return address at CFA - 4.
ByteVector GccCieInstructions();

// Process memory made of stretches set by the test; a read of anything else fails.
class FakeMemory : public Memory {
public:
    void Put(std::uint64_t address, std::uint64_t value, unsigned size);
    std::optional<std::uint64_t> Read(std::uint64_t address, unsigned size) const override;

private:
    std::map<std::uint64_t, std::uint8_t> bytes_;
};

}  // namespace crashreport::testing
