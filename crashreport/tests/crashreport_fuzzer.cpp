// libFuzzer entry for what the report reads from files it cannot trust: a dump ("MDMP..."),
// handed whole to the report without a symbols directory (so images come only from the dump's
// memory); a PDB ("Microsoft C/C++ MSF 7.00..."), identified as a symbols folder identifies it and
// asked for names and lines; a PE image ("MZ..."), identified, asked for its DWARF's names and
// lines, and whose unwind table is walked; anything else as an .eh_frame section, whose rules are
// run. Memory reads in the last two come from the input itself.
#include "crashreport/cfi.h"
#include "crashreport/crash_report.h"
#include "crashreport/symbol_store.h"
#include "crashreport/symbolizer.h"
#include "crashreport/x64_unwind.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace crashreport;

namespace {

// The input as process memory from address 0.
class InputMemory : public Memory {
public:
    explicit InputMemory(Bytes bytes) : bytes_(bytes) {}
    std::optional<std::uint64_t> Read(std::uint64_t address, unsigned size) const override {
        if (size == 8) {
            return ReadLe<std::uint64_t>(bytes_, address);
        }
        return ReadLe<std::uint32_t>(bytes_, address);
    }

private:
    Bytes bytes_;
};

Registers Start(std::uint64_t pc) {
    Registers registers;
    registers.pc = pc;
    for (unsigned r = 0; r < 16; ++r) {
        registers.Set(r, 8 * r);
    }
    return registers;
}

// What a symbols folder and the report make of a debug file: its ids, and names and lines for
// addresses at and inside each of `rvas`. LLVM 14's DWARF reader is not asked: it dereferences
// null entries of damaged DWARF at once (in DWARFUnit::updateAddressDieMap), so the report reads
// DWARF only from files whose build id has matched the dump's (see the README).
void ReadDebugFile(const std::vector<std::uint8_t>& input, const std::vector<std::uint32_t>& rvas) {
    IdentifyFile(input);
    const minidump::Result<std::shared_ptr<const DebugInfo>> debug =
        DebugInfo::FromBytes(input, "fuzz");
    if (!debug || (*debug)->kind() == DebugInfo::Kind::kDwarf) {
        return;
    }
    for (const std::uint32_t rva : rvas) {
        for (const std::uint32_t offset : {0u, 1u, 0x10u}) {
            (*debug)->Symbolize(rva + offset);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    const InputMemory memory(input);
    if (size >= 4 && ReadLe<std::uint32_t>(input, 0) == minidump::kSignature) {
        const minidump::Result<Report> report = BuildReport(input, {"fuzz.dmp", {}, ""});
        if (report) {
            FormatReport(*report);
        }
        return 0;
    }
    if (IsPdb(input)) {
        // A small engine's code lies in its first pages.
        ReadDebugFile(input, {0x1000, 0x1020, 0x1100, 0x2000});
        return 0;
    }
    if (size >= 2 && input[0] == 'M' && input[1] == 'Z') {
        const std::optional<PeImage> image = PeImage::Parse(input, PeImage::Layout::kFile);
        if (!image) {
            ReadDebugFile(input, {0x1000});
            return 0;
        }
        std::vector<std::uint32_t> code;
        for (const PeSection& section : image->sections()) {
            if (section.executable()) {
                code.push_back(section.rva);
                code.push_back(section.rva + section.virtualSize / 2);
            }
        }
        ReadDebugFile(input, code);
        image->buildId();
        for (const PeSection& section : image->sections()) {
            for (const std::uint32_t rva : {section.rva, section.rva + section.virtualSize / 2}) {
                X64FunctionStart(*image, rva);
                for (const bool innermost : {true, false}) {
                    UnwindX64(*image, 0, Start(rva), memory, innermost);
                }
            }
        }
        return 0;
    }
    for (std::uint64_t address = 0; address < 64; address += 7) {
        FindFde(input, 0, address);
        UnwindCfi(input, 0, address, Start(address), memory);
    }
    return 0;
}
