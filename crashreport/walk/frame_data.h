// The frame data that Microsoft's toolchains (MSVC, and clang with lld-link) write into a PDB for
// 32-bit x86 code: for each stretch of a function's code, the sizes of its locals and saved
// registers and a short postfix program that computes the caller's registers. Code built without
// frame pointers can be walked only with it. The program reads registers and variables ("$esp",
// "$T0", ".raSearch"), numbers, and the operators + - * / % (arithmetic), @ (align down), ^ (read
// the 4-byte word at an address) and = (assign the value on top to the name below it), e.g.
//   $T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + = $ebx $T0 8 - ^ =
#pragma once

#include "crashreport/walk/registers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreport {

// One FrameData record, its program read from the PDB's string table.
struct FrameDataEntry {
    std::uint32_t rvaStart = 0;
    std::uint32_t codeSize = 0;
    std::uint32_t localSize = 0;
    std::uint32_t paramsSize = 0;
    std::uint32_t savedRegsSize = 0;
    std::string program;  // empty when the record has none
};

// A module's frame data, looked up by the offset of code in the module.
class FrameDataTable {
public:
    explicit FrameDataTable(std::vector<FrameDataEntry> entries);

    // The record that describes the code at `rva`. Records overlap: a compiler that omits frame
    // pointers writes one record for each step of a prolog, each running to the function's end, so
    // the one that starts last before `rva` describes it. Nothing when no record covers `rva`, or
    // none of the 64 that start last before it does, so that a lookup costs the same in any table.
    const FrameDataEntry* Find(std::uint32_t rva) const;

    std::size_t size() const { return entries_.size(); }

private:
    std::vector<FrameDataEntry> entries_;  // by rvaStart
};

// Names and their values: registers and variables going into a program, and what it assigned
// coming out.
using FrameVariables = std::map<std::string, std::uint32_t, std::less<>>;

// Runs a frame data program on `variables`, reading the stack from `memory`. Arithmetic wraps at
// 32 bits, as the code it describes does. Nothing when the program is malformed (an unknown token,
// an operator without its operands, an assignment to a value, anything left over at its end, a
// number beyond 32 bits), reads a name that holds no value, divides by zero, aligns to what is no
// power of two, reads memory the dump does not hold, or needs more than a small, fixed depth of
// operand stack.
std::optional<FrameVariables> RunFrameProgram(std::string_view program, FrameVariables variables,
                                              const Memory& memory);

// The caller's registers of the i386 frame `frame`, whose code `entry` describes. `returnAddress`
// answers whether a stack word can be a return address; it finds the slot ".raSearch" names,
// looking upwards from just past the frame's locals and saved registers (arguments pushed for a
// call may lie below it). Caller-saved registers (eax, ecx, edx) become unknown; callee-saved
// ones keep their value unless the program restores them. Nothing when the record has no program
// or the program fails.
std::optional<Registers> UnwindFrameData(const FrameDataEntry& entry, const Registers& frame,
                                         const Memory& memory, std::uint64_t stackHigh,
                                         const std::function<bool(std::uint64_t)>& returnAddress);

}  // namespace crashreport
