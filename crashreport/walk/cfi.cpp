// One step of an i386 stack walk from .eh_frame: finding the FDE, running its rules.
#include "crashreport/walk/cfi.h"

#include "formats/cursor.h"

#include <array>
#include <string>
#include <vector>

namespace crashreport {
namespace {

using formats::Cursor;

constexpr std::uint64_t kAddressMask = 0xFFFFFFFF;  // i386: every address is 32 bits
// eax to edi, then eip as the return-address column; rules for other registers (x87, SSE) are
// read and dropped.
constexpr unsigned kColumns = 9;
constexpr unsigned kReturnColumn = 8;
// Bit n stands for column n. The i386 calling convention has a function preserve these registers,
// so without a rule they still hold the caller's values; eax, ecx and edx do not.
constexpr std::uint16_t kCalleeSaved = 1u << kBx | 1u << kBp | 1u << kSi | 1u << kDi;
// remember_state nesting and expression stack depth beyond these are taken for damage.
constexpr std::size_t kMaxRemembered = 64;
constexpr std::size_t kMaxStack = 64;

// A signed field of the data, sign-extended to 64 bits.
template <typename Signed, typename Unsigned>
std::uint64_t Widened(Unsigned value) {
    // The cast to the narrow signed type has to come first, as it gives the top bit its meaning:
    // the byte 0xFC becomes -4, not 252.
    return static_cast<std::uint64_t>(std::int64_t{static_cast<Signed>(value)});
}

// A pointer in one of the encodings the augmentation names (DW_EH_PE_*): its low nibble is the
// format, the next three bits say what it is relative to. Only absolute and pc-relative values
// occur in an image's .eh_frame.
std::optional<std::uint64_t> ReadEncoded(Cursor& cursor, std::uint8_t encoding,
                                         std::uint64_t sectionAddress, bool applyRelative = true) {
    // Taken before the read, because a pc-relative value counts from the start of its own field. A
    // field at offset 0x1C of a section at 0x405000 that holds -0x401C gives 0x401000.
    const std::uint64_t fieldAddress = sectionAddress + cursor.position();
    std::uint64_t value = 0;
    switch (encoding & 0x0F) {
    case 0x00:
        value = cursor.Fixed<std::uint32_t>();
        break;
    case 0x01:
        value = cursor.Uleb();
        break;
    case 0x02:
        value = cursor.Fixed<std::uint16_t>();
        break;
    case 0x03:
        value = cursor.Fixed<std::uint32_t>();
        break;
    case 0x04:
        value = cursor.Fixed<std::uint64_t>();
        break;
    case 0x09:
        value = static_cast<std::uint64_t>(cursor.Sleb());
        break;
    case 0x0A:
        value = Widened<std::int16_t>(cursor.Fixed<std::uint16_t>());
        break;
    case 0x0B:
        value = Widened<std::int32_t>(cursor.Fixed<std::uint32_t>());
        break;
    case 0x0C:
        value = cursor.Fixed<std::uint64_t>();
        break;
    default:
        return std::nullopt;
    }
    // Lengths and skipped pointers pass false here, as they need the format but no base. The
    // indirect bit, 0x80, is in neither mask, so an indirect pointer comes back as the address of
    // its slot.
    if (applyRelative) {
        switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            value += fieldAddress;
            break;
        default:
            return std::nullopt;
        }
    }
    if (cursor.failed()) {
        return std::nullopt;
    }
    return value & kAddressMask;
}

// A factored offset times the CIE's data alignment, wrapping as the addresses it ends up in do:
// damaged data must not make the arithmetic undefined.
std::int64_t Scaled(std::uint64_t factor, std::int64_t alignment) {
    // Unsigned multiplication wraps where signed overflow would be undefined. Signed factors may
    // come in cast to unsigned, since the low 64 bits are the same: -2 times -4 is still 8.
    return static_cast<std::int64_t>(factor * static_cast<std::uint64_t>(alignment));
}

// What an FDE needs from its CIE. Two FDEs of one section may name different CIEs, so each Fde
// carries its own copy.
struct Cie {
    std::uint64_t codeAlignment = 0;
    std::int64_t dataAlignment = 0;
    unsigned returnColumn = 0;
    std::uint8_t pointerEncoding = 0;  // absolute, 4 bytes, unless the augmentation says otherwise
    bool augmentationData = false;     // "z": FDEs carry a length-prefixed augmentation
    std::uint64_t instructions = 0;    // the initial instructions, as section offsets
    std::uint64_t end = 0;
};

// Where an entry's contents start and end.
struct EntryBounds {
    std::uint64_t contents = 0;
    std::uint64_t end = 0;
};

// The bounds of the entry at `at`, from its length (0xFFFFFFFF announces the 64-bit form);
// nothing for the terminator or an entry that does not fit the section.
std::optional<EntryBounds> ReadEntryBounds(formats::Bytes section, std::uint64_t at) {
    Cursor cursor(section, at, section.size());
    std::uint64_t length = cursor.Fixed<std::uint32_t>();
    if (length == 0xFFFFFFFF) {
        length = cursor.Fixed<std::uint64_t>();
    }
    const std::uint64_t contents = cursor.position();
    // The length is compared with what is left of the section instead of being added to the
    // position, since a 64-bit length near the maximum would wrap the sum.
    if (cursor.failed() || length == 0 || length > section.size() - contents) {
        return std::nullopt;
    }
    // The length does not count its own field: an entry at 0 with length 0x14 has its contents at
    // 4 and ends at 0x18.
    return EntryBounds{contents, contents + length};
}

// Reads the fields in their stored order, as each one's position depends on those before it. Any
// form whose layout is not understood gives nothing, because the instructions could then not be
// found.
std::optional<Cie> ParseCie(formats::Bytes section, std::uint64_t at,
                            std::uint64_t sectionAddress) {
    const std::optional<EntryBounds> bounds = ReadEntryBounds(section, at);
    if (!bounds) {
        return std::nullopt;
    }
    Cie cie;
    cie.end = bounds->end;
    Cursor cursor(section, bounds->contents, cie.end);
    // In .eh_frame a CIE has 0 here and an FDE has its CIE pointer, so this refuses a pointer that
    // leads to another FDE.
    if (cursor.Fixed<std::uint32_t>() != 0) {
        return std::nullopt;
    }
    const std::uint8_t version = cursor.U8();
    const std::string augmentation = cursor.String();
    if (augmentation.find("eh") == 0) {
        // The old "eh" augmentation puts one pointer, 4 bytes on i386, ahead of the alignment
        // factors.
        cursor.Skip(4);
    }
    cie.codeAlignment = cursor.Uleb();
    cie.dataAlignment = cursor.Sleb();
    // Version 1 stores the return column as a plain byte, later versions as a ULEB128.
    cie.returnColumn = static_cast<unsigned>(version == 1 ? cursor.U8() : cursor.Uleb());
    if (!augmentation.empty() && augmentation[0] == 'z') {
        cie.augmentationData = true;
        const std::uint64_t length = cursor.Uleb();
        // The end is fixed before the letters are read, so that data of unknown letters can be
        // passed over. The letters' data follows in the order of the letters, which the loop has
        // to keep.
        const std::uint64_t dataEnd = cursor.position() + length;
        for (const char c : augmentation.substr(1)) {
            if (c == 'R') {
                cie.pointerEncoding = cursor.U8();
            } else if (c == 'P') {
                const std::uint8_t encoding = cursor.U8();
                // The personality routine is of no use here: read past it, whatever it points at.
                if (!ReadEncoded(cursor, encoding & 0x7F, sectionAddress, false)) {
                    return std::nullopt;
                }
            } else if (c == 'L') {
                cursor.U8();
            } else if (c != 'S') {
                break;  // the length says where the rest ends
            }
        }
        // dataEnd comes from the data itself, so it is checked against the entry's end before a
        // new cursor starts there.
        if (cursor.failed() || dataEnd > cie.end) {
            return std::nullopt;
        }
        cursor = Cursor(section, dataEnd, cie.end);
    } else if (!augmentation.empty() && augmentation != "eh") {
        return std::nullopt;  // augmentation data of a form this reader cannot skip
    }
    // With a code alignment of 0 no advance would move the location, and all the FDE's rows would
    // seem to start at its first address.
    if (cursor.failed() || cie.codeAlignment == 0) {
        return std::nullopt;
    }
    cie.instructions = cursor.position();
    return cie;
}

struct Fde {
    Cie cie;
    FdeRange range;
    std::uint64_t instructions = 0;
    std::uint64_t end = 0;
};

// Walks the section from its start and returns the first FDE that covers the address. A CIE is
// parsed anew for each FDE that points at it. A broken entry ends the search, even if later
// entries could be read.
std::optional<Fde> LocateFde(formats::Bytes section, std::uint64_t sectionAddress,
                             std::uint64_t address) {
    std::uint64_t at = 0;
    while (at < section.size()) {
        const std::optional<EntryBounds> bounds = ReadEntryBounds(section, at);
        if (!bounds) {
            return std::nullopt;  // the terminator, or damage
        }
        const auto [contents, end] = *bounds;
        Cursor cursor(section, contents, end);
        const std::uint32_t cieOffset = cursor.Fixed<std::uint32_t>();
        // A zero marks a CIE, which is stepped over here and read when an FDE points at it. An
        // offset larger than `contents` would lead to before the section, so that entry is skipped
        // too.
        if (cieOffset != 0 && cieOffset <= contents) {
            // The distance counts back from the pointer field, which is where `contents` lies: an
            // FDE at 0x18 has its contents at 0x1C, and a stored 0x1C leads to the CIE at 0.
            std::optional<Cie> cie = ParseCie(section, contents - cieOffset, sectionAddress);
            if (!cie) {
                return std::nullopt;
            }
            const std::optional<std::uint64_t> begin =
                ReadEncoded(cursor, cie->pointerEncoding, sectionAddress);
            // The size shares the pointer's format but is a plain count, so the relative bits are
            // masked off: 0x1B is read as 0x0B.
            const std::optional<std::uint64_t> size =
                ReadEncoded(cursor, cie->pointerEncoding & 0x0F, sectionAddress, false);
            if (!begin || !size) {
                return std::nullopt;
            }
            // Begin is inside the range and begin + size is not. Subtracting after the first test
            // avoids a sum, and an FDE of size 0 covers nothing.
            if (address >= *begin && address - *begin < *size) {
                if (cie->augmentationData) {
                    // The inner call reads the length and the outer one skips that many bytes,
                    // which leaves the cursor at the FDE's first instruction.
                    cursor.Skip(cursor.Uleb());
                }
                if (cursor.failed()) {
                    return std::nullopt;
                }
                return Fde{*cie, {*begin, *begin + *size}, cursor.position(), end};
            }
        }
        // A valid entry has a non-zero length, so `end` lies beyond `at` and the loop comes to an
        // end on any data.
        at = end;
    }
    return std::nullopt;
}

// How one of the caller's registers is recovered. kOffset and kValOffset use `offset`, kRegister
// uses `reg`, and the two expression kinds use `expression`; the other fields are then not looked
// at.
struct Rule {
    enum Kind : std::uint8_t {
        // Differs from kUndefined: a callee-saved register without a rule keeps its value, while
        // one marked undefined is given up.
        kUnset,
        kUndefined,
        kSameValue,
        kOffset,
        kValOffset,
        kRegister,
        kExpression,
        kValExpression,
    };
    Kind kind = kUnset;
    std::int64_t offset = 0;
    unsigned reg = 0;
    formats::Bytes expression;
};

// The rules in force from one code address to the next. cfaIsExpression picks between the
// expression and the register with its offset.
struct Row {
    unsigned cfaRegister = 0;
    std::int64_t cfaOffset = 0;
    bool cfaIsExpression = false;
    formats::Bytes cfaExpression;
    std::array<Rule, kColumns> rules;
};

// Runs the call-frame instructions in [begin, end) of the section from `location` and stops
// before the first row that starts after `target`. `initial` is the row after the CIE's own
// instructions, which DW_CFA_restore goes back to.
bool RunInstructions(formats::Bytes section, std::uint64_t sectionAddress, const Cie& cie,
                     std::uint64_t begin, std::uint64_t end, std::uint64_t location,
                     std::uint64_t target, const Row& initial, Row& row) {
    Cursor cursor(section, begin, end);
    std::vector<Row> remembered;
    // Drops rules for columns beyond eip. The operands are decoded before the call, so the cursor
    // still reaches the next instruction.
    const auto setRule = [&row](std::uint64_t reg, Rule rule) {
        if (reg < kColumns) {
            row.rules[reg] = rule;
        }
    };
    const auto advance = [&](std::uint64_t delta) {
        location += delta * cie.codeAlignment;
        // Equality goes on, because the instructions after an advance describe the row that starts
        // at the new location. From 0x401000, an advance of 1 ends the run for target 0x401000 but
        // not for 0x401001.
        return location <= target;
    };
    while (!cursor.atEnd()) {
        const std::uint8_t op = cursor.U8();
        const unsigned operand = op & 0x3F;
        // The top two bits hold the three compact instructions and the low six their operand: 0x41
        // advances by 1, 0x88 sets an offset rule for column 8.
        switch (op & 0xC0) {
        case 0x40:
            if (!advance(operand)) {
                return true;
            }
            continue;
        case 0x80:
            setRule(operand, {Rule::kOffset, Scaled(cursor.Uleb(), cie.dataAlignment), 0, {}});
            continue;
        case 0xC0:
            // The bounds test guards the array access itself; setRule then discards the empty rule
            // given for such a column.
            setRule(operand, operand < kColumns ? initial.rules[operand] : Rule{});
            continue;
        default:
            break;
        }
        switch (op) {
        case 0x00:  // nop
            break;
        case 0x01: {  // set_loc
            const std::optional<std::uint64_t> to =
                ReadEncoded(cursor, cie.pointerEncoding, sectionAddress);
            if (!to) {
                return false;
            }
            // Replaces the location outright, so the code alignment plays no part.
            location = *to;
            if (location > target) {
                return true;
            }
            break;
        }
        case 0x02:
            if (!advance(cursor.U8())) {
                // Stopping past the target is a success only if the delta was really there to
                // read. The compact advance needs no such test, as its delta is part of the
                // opcode.
                return !cursor.failed();
            }
            break;
        case 0x03:
            if (!advance(cursor.Fixed<std::uint16_t>())) {
                return !cursor.failed();
            }
            break;
        case 0x04:
            if (!advance(cursor.Fixed<std::uint32_t>())) {
                return !cursor.failed();
            }
            break;
        case 0x05: {  // offset_extended
            // The register is read in a statement of its own, here and in the cases below, because
            // C++ leaves the order in which arguments are evaluated open and both reads move the
            // cursor.
            const std::uint64_t reg = cursor.Uleb();
            setRule(reg, {Rule::kOffset, Scaled(cursor.Uleb(), cie.dataAlignment), 0, {}});
            break;
        }
        case 0x06: {  // restore_extended
            const std::uint64_t reg = cursor.Uleb();
            setRule(reg, reg < kColumns ? initial.rules[reg] : Rule{});
            break;
        }
        case 0x07:
            setRule(cursor.Uleb(), {Rule::kUndefined, 0, 0, {}});
            break;
        case 0x08:
            setRule(cursor.Uleb(), {Rule::kSameValue, 0, 0, {}});
            break;
        case 0x09: {  // register
            const std::uint64_t reg = cursor.Uleb();
            const std::uint64_t from = cursor.Uleb();
            // Refused and not dropped like other high columns: this one is a source, and there is
            // no value to take from it.
            if (from >= kColumns) {
                return false;
            }
            setRule(reg, {Rule::kRegister, 0, static_cast<unsigned>(from), {}});
            break;
        }
        case 0x0A:  // remember_state
            if (remembered.size() >= kMaxRemembered) {
                return false;
            }
            remembered.push_back(row);
            break;
        case 0x0B:  // restore_state: the CFA rule with the others, as GCC's own unwinder does
            if (remembered.empty()) {
                return false;
            }
            row = remembered.back();
            remembered.pop_back();
            break;
        case 0x0C:  // def_cfa
            row.cfaRegister = static_cast<unsigned>(cursor.Uleb());
            // This offset is in plain bytes; the _sf forms multiply theirs by the data alignment,
            // so a stored -2 with alignment -4 means 8.
            row.cfaOffset = static_cast<std::int64_t>(cursor.Uleb());
            row.cfaIsExpression = false;
            break;
        case 0x12:  // def_cfa_sf
            row.cfaRegister = static_cast<unsigned>(cursor.Uleb());
            row.cfaOffset = Scaled(static_cast<std::uint64_t>(cursor.Sleb()), cie.dataAlignment);
            row.cfaIsExpression = false;
            break;
        case 0x0D:
            // The offset stays as it was. After push ebp and mov ebp,esp the CFA thus goes from
            // esp + 8 to ebp + 8 with the register alone named.
            row.cfaRegister = static_cast<unsigned>(cursor.Uleb());
            row.cfaIsExpression = false;
            break;
        case 0x0E:
            row.cfaOffset = static_cast<std::int64_t>(cursor.Uleb());
            break;
        case 0x13:
            row.cfaOffset = Scaled(static_cast<std::uint64_t>(cursor.Sleb()), cie.dataAlignment);
            break;
        case 0x0F:  // def_cfa_expression
            row.cfaExpression = cursor.Block(cursor.Uleb());
            row.cfaIsExpression = true;
            break;
        case 0x10:    // expression
        case 0x16: {  // val_expression
            const std::uint64_t reg = cursor.Uleb();
            const formats::Bytes expression = cursor.Block(cursor.Uleb());
            setRule(reg, {op == 0x10 ? Rule::kExpression : Rule::kValExpression, 0, 0, expression});
            break;
        }
        case 0x11: {  // offset_extended_sf
            const std::uint64_t reg = cursor.Uleb();
            setRule(reg, {Rule::kOffset,
                          Scaled(static_cast<std::uint64_t>(cursor.Sleb()), cie.dataAlignment),
                          0,
                          {}});
            break;
        }
        case 0x14:    // val_offset
        case 0x15: {  // val_offset_sf
            const std::uint64_t reg = cursor.Uleb();
            const std::int64_t offset =
                op == 0x14 ? Scaled(cursor.Uleb(), cie.dataAlignment)
                           : Scaled(static_cast<std::uint64_t>(cursor.Sleb()), cie.dataAlignment);
            setRule(reg, {Rule::kValOffset, offset, 0, {}});
            break;
        }
        case 0x2E:  // GNU_args_size: of no concern to a walk
            cursor.Uleb();
            break;
        case 0x2F: {  // GNU_negative_offset_extended
            const std::uint64_t reg = cursor.Uleb();
            // The stored factor is negated, so 2 with a data alignment of -4 gives +8, above the
            // CFA.
            setRule(reg, {Rule::kOffset, Scaled(0 - cursor.Uleb(), cie.dataAlignment), 0, {}});
            break;
        }
        default:
            // The operands of an unknown instruction have no known length, so nothing after it
            // could be decoded.
            return false;
        }
    }
    // Running out of instructions is the normal end when the target lies in the function's last
    // row.
    return !cursor.failed();
}

// A DWARF expression as call-frame rules use them on i386: register-relative addresses, constants,
// dereferences and simple arithmetic.
std::optional<std::uint64_t> Evaluate(formats::Bytes expression, const Registers& frame,
                                      const Memory& memory, std::optional<std::uint64_t> push) {
    std::vector<std::uint64_t> stack;
    // Register rules start with the CFA on the stack. The expression that computes the CFA itself
    // starts with it empty.
    if (push) {
        stack.push_back(*push);
    }
    Cursor cursor(expression, 0, expression.size());
    while (!cursor.atEnd()) {
        const std::uint8_t op = cursor.U8();
        // Tested before each operation, and one operation pushes at most one value, so the stack
        // cannot grow past the limit.
        if (stack.size() >= kMaxStack) {
            return std::nullopt;
        }
        if (op >= 0x30 && op <= 0x4F) {  // lit0..lit31
            stack.push_back(op - 0x30u);
        } else if (op >= 0x70 && op <= 0x77) {  // breg0..breg7
            // An expression built on a register that an earlier step could not recover gives
            // nothing, not a made-up address.
            if (!frame.Has(op - 0x70u)) {
                return std::nullopt;
            }
            stack.push_back(frame.gpr[op - 0x70u] + static_cast<std::uint64_t>(cursor.Sleb()));
        } else if (op == 0x08) {
            stack.push_back(cursor.U8());
        } else if (op == 0x09) {
            stack.push_back(Widened<std::int8_t>(cursor.U8()));
        } else if (op == 0x0A) {
            stack.push_back(cursor.Fixed<std::uint16_t>());
        } else if (op == 0x0B) {
            stack.push_back(Widened<std::int16_t>(cursor.Fixed<std::uint16_t>()));
        } else if (op == 0x0C) {
            stack.push_back(cursor.Fixed<std::uint32_t>());
        } else if (op == 0x0D) {
            stack.push_back(Widened<std::int32_t>(cursor.Fixed<std::uint32_t>()));
        } else if (op == 0x10) {
            stack.push_back(cursor.Uleb());
        } else if (op == 0x11) {
            stack.push_back(static_cast<std::uint64_t>(cursor.Sleb()));
        } else if (stack.empty()) {
            // The operations above push without needing an operand; those below use the top of the
            // stack, so the order of these branches matters.
            return std::nullopt;
        } else if (op == 0x06) {  // deref
            const std::optional<std::uint64_t> value = memory.Read(stack.back() & kAddressMask, 4);
            if (!value) {
                return std::nullopt;
            }
            stack.back() = *value;
        } else if (op == 0x12) {  // dup
            stack.push_back(stack.back());
        } else if (op == 0x23) {  // plus_uconst
            stack.back() += cursor.Uleb();
        } else if (op == 0x1A || op == 0x1C || op == 0x22) {  // and, minus, plus
            if (stack.size() < 2) {
                return std::nullopt;
            }
            // The top is the right-hand operand: pushing 12, then 4, then minus leaves 8.
            const std::uint64_t top = stack.back();
            stack.pop_back();
            stack.back() = op == 0x1A   ? stack.back() & top
                           : op == 0x1C ? stack.back() - top
                                        : stack.back() + top;
        } else {
            return std::nullopt;
        }
    }
    if (cursor.failed() || stack.empty()) {
        return std::nullopt;
    }
    // Sums are kept in 64 bits and cut here. That changes nothing, since the low 32 bits of and,
    // plus and minus depend on the operands' low 32 bits alone.
    return stack.back() & kAddressMask;
}

}  // namespace

std::optional<FdeRange> FindFde(formats::Bytes ehFrame, std::uint64_t sectionAddress,
                                std::uint64_t address) {
    // Uses the same search as UnwindCfi, so a range returned here belongs to the FDE that a step
    // for that address would run.
    const std::optional<Fde> fde = LocateFde(ehFrame, sectionAddress, address);
    if (!fde) {
        return std::nullopt;
    }
    return fde->range;
}

// Finds the FDE for the address, runs the CIE's instructions and then the FDE's up to that
// address, computes the CFA from the resulting row, and applies each column's rule to get the
// caller's registers. Without an FDE, a CFA or a return address there is no result; another
// register that cannot be recovered is just left unset.
std::optional<Registers> UnwindCfi(formats::Bytes ehFrame, std::uint64_t sectionAddress,
                                   std::uint64_t address, const Registers& frame,
                                   const Memory& memory) {
    const std::optional<Fde> fde = LocateFde(ehFrame, sectionAddress, address);
    if (!fde || fde->cie.returnColumn != kReturnColumn) {
        return std::nullopt;
    }
    Row initial;
    // The highest possible target lets no advance stop the run, so the CIE's instructions are all
    // applied. The same row serves as input and output, as there is no earlier state to restore.
    if (!RunInstructions(ehFrame, sectionAddress, fde->cie, fde->cie.instructions, fde->cie.end,
                         fde->range.begin, ~std::uint64_t{0}, initial, initial)) {
        return std::nullopt;
    }
    Row row = initial;
    // Works on a copy, so restore still finds the CIE's rules. For an FDE at 0x401000 with 41 0E
    // 08 85 02, address 0x401000 keeps the CIE's row, while 0x401001 gets a CFA offset of 8 and
    // column 5 saved at CFA - 8.
    if (!RunInstructions(ehFrame, sectionAddress, fde->cie, fde->instructions, fde->end,
                         fde->range.begin, address, initial, row)) {
        return std::nullopt;
    }

    std::optional<std::uint64_t> cfa;
    if (row.cfaIsExpression) {
        cfa = Evaluate(row.cfaExpression, frame, memory, std::nullopt);
    } else if (row.cfaRegister < 8 && frame.Has(row.cfaRegister)) {
        cfa =
            (frame.gpr[row.cfaRegister] + static_cast<std::uint64_t>(row.cfaOffset)) & kAddressMask;
    }
    if (!cfa) {
        return std::nullopt;
    }

    Registers caller;
    caller.gpr[kSp] = *cfa;
    // Rules are evaluated against `frame` and never against the half-filled `caller`, so the order
    // of the columns does not affect the result.
    for (unsigned column = 0; column < kColumns; ++column) {
        if (column == kSp) {
            continue;  // the caller's stack pointer is the CFA, by definition
        }
        const Rule& rule = row.rules[column];
        const auto current = [&](unsigned reg) -> std::optional<std::uint64_t> {
            if (reg == kReturnColumn) {
                // Column 8 has no slot in gpr; its current value is the frame's own pc.
                return frame.pc;
            }
            return frame.Has(reg) ? std::optional<std::uint64_t>(frame.gpr[reg]) : std::nullopt;
        };
        std::optional<std::uint64_t> value;
        switch (rule.kind) {
        case Rule::kUnset:
            // A return column without a rule is not callee-saved, so it gets no value and the step
            // fails below.
            if ((kCalleeSaved >> column & 1) != 0) {
                value = current(column);
            }
            break;
        case Rule::kUndefined:
            break;
        case Rule::kSameValue:
            value = current(column);
            break;
        case Rule::kOffset:
            // With esp at 0x19FF00 and a CFA of esp + 4 = 0x19FF04, the rule CFA - 4 reads the
            // return address from 0x19FF00.
            value = memory.Read((*cfa + static_cast<std::uint64_t>(rule.offset)) & kAddressMask, 4);
            break;
        case Rule::kValOffset:
            // The sum is the register's value here, where kOffset takes it as the address to read
            // from.
            value = (*cfa + static_cast<std::uint64_t>(rule.offset)) & kAddressMask;
            break;
        case Rule::kRegister:
            value = current(rule.reg);
            break;
        case Rule::kExpression:
            // The expression yields an address, which is then read; kValExpression takes the
            // result itself as the value.
            if (const std::optional<std::uint64_t> at =
                    Evaluate(rule.expression, frame, memory, cfa)) {
                value = memory.Read(*at, 4);
            }
            break;
        case Rule::kValExpression:
            value = Evaluate(rule.expression, frame, memory, cfa);
            break;
        }
        if (column == kReturnColumn) {
            if (!value) {
                return std::nullopt;  // no return address: the walk cannot go on from here
            }
            caller.pc = *value;
        } else if (value) {
            // A register whose saved copy could not be read is skipped, so later steps see it as
            // unknown and not as zero.
            caller.Set(column, *value);
        }
    }
    return caller;
}

}  // namespace crashreport
