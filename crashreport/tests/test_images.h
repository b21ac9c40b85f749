// Small PE images, .eh_frame sections and process memory, built byte by byte for the report's
// tests: each test states the few facts it is about and gets a well-formed whole around them.
#pragma once

#include "crashreport/registers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashreport::testing {

using ByteVector = std::vector<std::uint8_t>;

// Little-endian encoding into a growing record.
class Emit {
public:
    Emit& U8(std::uint8_t value);
    Emit& U16(std::uint16_t value);
    Emit& U32(std::uint32_t value);
    Emit& U64(std::uint64_t value);
    Emit& Uleb(std::uint64_t value);
    Emit& Sleb(std::int64_t value);
    Emit& Raw(const ByteVector& bytes);
    Emit& Zeros(std::size_t count);
    operator const ByteVector&() const { return bytes_; }
    const ByteVector& bytes() const { return bytes_; }

private:
    ByteVector bytes_;
};

constexpr std::uint32_t kCode = 0x60000020;  // code, readable, executable
constexpr std::uint32_t kData = 0x40000040;  // initialised data, readable

struct SectionRecipe {
    std::string name;  // longer than 8 characters: stored in the string table, as binutils does
    std::uint32_t rva = 0;
    ByteVector data;
    std::uint32_t characteristics = kData;
    std::uint32_t virtualSize = 0;  // 0: the data's size
};

struct ImageRecipe {
    bool is64 = true;
    std::uint64_t imageBase = 0x140000000;
    std::uint32_t timeDateStamp = 0x5E000000;
    std::vector<SectionRecipe> sections;
    std::map<unsigned, std::pair<std::uint32_t, std::uint32_t>> directories;  // index: rva, size
};

// A PE file laid out as a linker writes it: headers, then each section's data at a 0x200
// boundary, then the COFF string table when a section name needs it.
ByteVector BuildImage(const ImageRecipe& recipe);

// The same image as the loader maps it: headers at 0, each section at its RVA.
ByteVector MapImage(const ImageRecipe& recipe);

// The SizeOfImage that BuildImage writes.
std::uint32_t SizeOfImage(const ImageRecipe& recipe);

// An x64 image with function A at 0x1000-0x1040 (push rbx; sub rsp,0x20, its unwind info in
// .xdata at 0x3000, its table entry in .pdata at 0x2000) and a call at 0x1100 that returns to
// 0x1105 in leaf code. Tests add the sections their case needs.
ImageRecipe CallerImage();

// An RSDS CodeView record with `signature` and age 1, and a debug directory entry for it at
// `recordRva`: the section data to place at `directoryRva` (the entry, then the record).
ByteVector DebugDirectoryWithRsds(std::uint32_t directoryRva,
                                  const std::vector<std::uint8_t>& signature);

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
