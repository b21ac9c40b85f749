// A PDB's frame data: the lookup of its records and the evaluator of their programs.
#include "crashreport/walk/frame_data.h"

#include <algorithm>
#include <array>
#include <utility>

namespace crashreport {
namespace {

// The programs compilers write keep at most a handful of operands at once; a deeper stack is a
// damaged or hostile program.
constexpr std::size_t kMaxOperands = 16;
// How far above the end of a frame's saved registers its return address may lie: past the
// arguments a call pushed.
constexpr std::uint64_t kRaSearchWords = 256;

// The registers under their names and their CodeView register numbers, which MSVC's programs use
// too ("$20" for ebx), in the order of the Register numbering.
struct RegisterNames {
    Register r;
    const char* name;
    const char* number;
};
constexpr RegisterNames kRegisterNames[] = {
    {kAx, "$eax", "$17"}, {kCx, "$ecx", "$18"}, {kDx, "$edx", "$19"}, {kBx, "$ebx", "$20"},
    {kSp, "$esp", "$21"}, {kBp, "$ebp", "$22"}, {kSi, "$esi", "$23"}, {kDi, "$edi", "$24"}};

// An operand: a name, whose value is looked up when an operator takes it, or a value.
struct Operand {
    std::string_view name;  // empty for a value
    std::uint32_t value = 0;
};

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsName(std::string_view token) {
    return token.size() >= 2 && (token[0] == '$' || token[0] == '.') &&
           std::all_of(token.begin() + 1, token.end(), IsNameCharacter);
}

std::optional<std::uint32_t> ParseNumber(std::string_view token) {
    std::uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> Apply(char op, std::uint32_t a, std::uint32_t b) {
    switch (op) {
    case '+':
        return a + b;
    case '-':
        return a - b;
    case '*':
        return a * b;
    case '/':
    case '%':
        if (b == 0) {
            return std::nullopt;
        }
        return op == '/' ? a / b : a % b;
    case '@':
        if (b == 0 || (b & (b - 1)) != 0) {
            return std::nullopt;
        }
        return a & ~(b - 1);
    default:
        return std::nullopt;
    }
}

// How many records starting before an address a lookup looks at.
constexpr std::size_t kMaxNesting = 64;

}  // namespace

FrameDataTable::FrameDataTable(std::vector<FrameDataEntry> entries) : entries_(std::move(entries)) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const FrameDataEntry& a, const FrameDataEntry& b) {
                         return a.rvaStart < b.rvaStart;
                     });
}

const FrameDataEntry* FrameDataTable::Find(std::uint32_t rva) const {
    auto it = std::upper_bound(
        entries_.begin(), entries_.end(), rva,
        [](std::uint32_t value, const FrameDataEntry& entry) { return value < entry.rvaStart; });
    // The records that start at or before `rva`, the latest first: the first that reaches `rva`.
    // Records nest a few deep (a function, its parts); a hostile table of many short records
    // before `rva` would otherwise make every lookup walk them all.
    for (std::size_t looked = 0; it != entries_.begin() && looked < kMaxNesting; ++looked) {
        --it;
        if (rva - it->rvaStart < it->codeSize) {
            return &*it;
        }
    }
    return nullptr;
}

std::optional<FrameVariables> RunFrameProgram(std::string_view program, FrameVariables variables,
                                              const Memory& memory) {
    std::array<Operand, kMaxOperands> stack;
    std::size_t depth = 0;
    const auto valueOf = [&](const Operand& operand) -> std::optional<std::uint32_t> {
        if (operand.name.empty()) {
            return operand.value;
        }
        const auto found = variables.find(operand.name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };

    std::size_t at = 0;
    while (true) {
        at = program.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(program.find_first_of(" \t\r\n", at), program.size());
        const std::string_view token = program.substr(at, end - at);
        at = end;

        if (token == "=") {
            if (depth < 2 || stack[depth - 2].name.empty()) {
                return std::nullopt;
            }
            const std::optional<std::uint32_t> value = valueOf(stack[depth - 1]);
            if (!value) {
                return std::nullopt;
            }
            variables.insert_or_assign(std::string(stack[depth - 2].name), *value);
            depth -= 2;
        } else if (token == "^") {
            if (depth < 1) {
                return std::nullopt;
            }
            const std::optional<std::uint32_t> address = valueOf(stack[depth - 1]);
            if (!address) {
                return std::nullopt;
            }
            const std::optional<std::uint64_t> word = memory.Read(*address, 4);
            if (!word) {
                return std::nullopt;
            }
            stack[depth - 1] = {{}, static_cast<std::uint32_t>(*word)};
        } else if (token.size() == 1 && std::string_view("+-*/%@").find(token[0]) !=
                                            std::string_view::npos) {
            if (depth < 2) {
                return std::nullopt;
            }
            const std::optional<std::uint32_t> a = valueOf(stack[depth - 2]);
            const std::optional<std::uint32_t> b = valueOf(stack[depth - 1]);
            if (!a || !b) {
                return std::nullopt;
            }
            const std::optional<std::uint32_t> result = Apply(token[0], *a, *b);
            if (!result) {
                return std::nullopt;
            }
            --depth;
            stack[depth - 1] = {{}, *result};
        } else {
            Operand operand;
            if (IsName(token)) {
                operand.name = token;
            } else if (const std::optional<std::uint32_t> number = ParseNumber(token)) {
                operand.value = *number;
            } else {
                return std::nullopt;
            }
            if (depth == kMaxOperands) {
                return std::nullopt;
            }
            stack[depth++] = operand;
        }
    }
    if (depth != 0) {
        return std::nullopt;
    }
    return variables;
}

std::optional<Registers> UnwindFrameData(const FrameDataEntry& entry, const Registers& frame,
                                         const Memory& memory, std::uint64_t stackHigh,
                                         const std::function<bool(std::uint64_t)>& returnAddress) {
    if (entry.program.empty()) {
        return std::nullopt;
    }
    FrameVariables variables;
    variables["$eip"] = static_cast<std::uint32_t>(frame.pc);
    variables["$33"] = static_cast<std::uint32_t>(frame.pc);
    for (const RegisterNames& names : kRegisterNames) {
        if (frame.Has(names.r)) {
            variables[names.name] = static_cast<std::uint32_t>(frame.gpr[names.r]);
            variables[names.number] = static_cast<std::uint32_t>(frame.gpr[names.r]);
        }
    }
    variables[".cbLocals"] = entry.localSize;
    variables[".cbSavedRegs"] = entry.savedRegsSize;
    variables[".cbParams"] = entry.paramsSize;
    const std::uint64_t searchFrom = frame.sp() + entry.localSize + entry.savedRegsSize;
    for (std::uint64_t slot = searchFrom, words = 0;
         words < kRaSearchWords && slot + 4 <= stackHigh; slot += 4, ++words) {
        const std::optional<std::uint64_t> value = memory.Read(slot, 4);
        if (!value) {
            break;
        }
        if (returnAddress(*value)) {
            variables[".raSearch"] = static_cast<std::uint32_t>(slot);
            break;
        }
    }

    const std::optional<FrameVariables> result = RunFrameProgram(entry.program, variables, memory);
    if (!result) {
        return std::nullopt;
    }
    // A register comes out under whichever of its names the program assigned.
    const auto output = [&](std::string_view name, std::string_view number) {
        const auto byName = result->find(name);
        const auto byNumber = result->find(number);
        const auto before = variables.find(number);
        if (byNumber != result->end() &&
            (before == variables.end() || byNumber->second != before->second)) {
            return byNumber;
        }
        return byName;
    };
    Registers caller;
    caller.pc = output("$eip", "$33")->second;
    caller.gpr[kSp] = output(kRegisterNames[kSp].name, kRegisterNames[kSp].number)->second;
    for (const Register r : {kBx, kBp, kSi, kDi}) {
        const auto value = output(kRegisterNames[r].name, kRegisterNames[r].number);
        if (value != result->end()) {
            caller.Set(r, value->second);
        }
    }
    return caller;
}

}  // namespace crashreport
