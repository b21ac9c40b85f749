// libFuzzer entry for what the report reads from files it cannot trust: a dump ("MDMP..."),
// handed whole to the report without a symbols directory (so images come only from the dump's
// memory); a PDB ("Microsoft C/C++ MSF 7.00..."), identified as a symbols folder identifies it and
// opened; a PE image ("MZ..."), identified and opened the same way, and whose unwind table is
// walked; anything else as an .eh_frame section, whose rules are run. Memory reads in the last two
// come from the input itself.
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

// What a symbols folder makes of a file that bears a module's name: its ids; and what the report
// makes of it before it asks for names. Names and lines are not asked for: LLVM 14's DWARF and
// PDB readers are not hardened against damaged files (fuzzing crashed both within seconds, in
// DWARFUnit::updateAddressDieMap and NativeSession::getRVAFromSectOffset), so the report asks
// them only about files whose ids have matched the dump's, and in a child process (see the
// README).
void ReadDebugFile(const std::vector<std::uint8_t>& input) {
    IdentifyFile(input);
    static_cast<void>(DebugInfo::FromBytes(input, "fuzz"));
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
        ReadDebugFile(input);
        return 0;
    }
    if (size >= 2 && input[0] == 'M' && input[1] == 'Z') {
        const std::optional<PeImage> image = PeImage::Parse(input, PeImage::Layout::kFile);
        ReadDebugFile(input);
        if (!image) {
            return 0;
        }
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
