// One step of an x64 stack walk from the image's .pdata and .xdata.
#include "crashreport/walk/x64_unwind.h"

#include <limits>

namespace crashreport {
namespace {

enum Operation : unsigned {
    kPushNonvolatile = 0,
    kAllocLarge = 1,
    kAllocSmall = 2,
    kSetFrameRegister = 3,
    kSaveNonvolatile = 4,
    kSaveNonvolatileFar = 5,
    kSaveXmm128 = 8,
    kSaveXmm128Far = 9,
    kPushMachineFrame = 10,
};

// A chain longer than this is taken for a loop in damaged data.
constexpr int kMaxChain = 32;
constexpr std::uint16_t kNonvolatile = 1u << kBx | 1u << kBp | 1u << kSi | 1u << kDi | 1u << kR12 |
                                       1u << kR13 | 1u << kR14 | 1u << kR15;
// Every code of this function applies: the frame is past its prolog.
constexpr std::uint32_t kWholeProlog = std::numeric_limits<std::uint32_t>::max();

// UNWIND_CODE slots an operation takes, 0 for one this walker does not know (6 and 7 changed
// meaning between versions of the format).
unsigned Slots(unsigned operation, unsigned info) {
    switch (operation) {
    case kPushNonvolatile:
    case kAllocSmall:
    case kSetFrameRegister:
    case kPushMachineFrame:
        return 1;
    case kAllocLarge:
        return info == 0 ? 2 : 3;
    case kSaveNonvolatile:
    case kSaveXmm128:
        return 2;
    case kSaveNonvolatileFar:
    case kSaveXmm128Far:
        return 3;
    default:
        return 0;
    }
}

enum class Applied { kFailed, kReturnAtSp, kMachineFrame };

// Undoes the prolog operations of the UNWIND_INFO at `unwindRva` that have run when the function
// stands `offset` bytes past its start, then those of the infos it chains to.
Applied ApplyUnwindInfo(const formats::PeImage& image, std::uint32_t unwindRva,
                        std::uint32_t offset, Registers& state, const Memory& memory, int depth) {
    const std::optional<formats::UnwindInfo> unwind = image.ReadUnwindInfo(unwindRva);
    if (!unwind || depth > kMaxChain) {
        return Applied::kFailed;
    }
    const unsigned count = unwind->codeCount;
    const unsigned frameRegister = unwind->frameRegister;
    const unsigned frameOffset = unwind->frameOffset;
    const std::optional<formats::Bytes> codes = unwind->codes;
    if ((unwind->version != 1 && unwind->version != 2) || !codes) {
        return Applied::kFailed;
    }
    const auto slot = [&](unsigned i) { return *formats::ReadLe<std::uint16_t>(*codes, 2 * i); };
    const auto slot32 = [&](unsigned i) { return slot(i) | std::uint32_t{slot(i + 1)} << 16; };

    // Offsets of saved registers count from where rsp stood when the frame register was set, once
    // it is; before that, from rsp.
    std::uint64_t frameBase = state.sp();
    for (unsigned i = 0; i < count;) {
        const unsigned operation = (*codes)[2 * i + 1] & 0xF;
        const unsigned slots = Slots(operation, (*codes)[2 * i + 1] >> 4);
        if (slots == 0) {
            return Applied::kFailed;
        }
        if (operation == kSetFrameRegister && (*codes)[2 * i] <= offset) {
            if (frameRegister == 0 || !state.Has(frameRegister)) {
                return Applied::kFailed;
            }
            frameBase = state.gpr[frameRegister] - 16 * std::uint64_t{frameOffset};
        }
        i += slots;
    }

    for (unsigned i = 0; i < count;) {
        const unsigned codeOffset = (*codes)[2 * i];
        const unsigned operation = (*codes)[2 * i + 1] & 0xF;
        const unsigned info = (*codes)[2 * i + 1] >> 4;
        const unsigned slots = Slots(operation, info);
        if (i + slots > count) {
            return Applied::kFailed;
        }
        if (codeOffset <= offset) {
            std::optional<std::uint64_t> value;
            switch (operation) {
            case kPushNonvolatile:
                if (!(value = memory.Read(state.sp(), 8))) {
                    return Applied::kFailed;
                }
                state.Set(info, *value);
                state.gpr[kSp] += 8;
                break;
            case kAllocLarge:
                state.gpr[kSp] += info == 0 ? std::uint64_t{slot(i + 1)} * 8 : slot32(i + 1);
                break;
            case kAllocSmall:
                state.gpr[kSp] += info * 8 + 8;
                break;
            case kSetFrameRegister:
                state.gpr[kSp] = frameBase;
                break;
            case kSaveNonvolatile:
            case kSaveNonvolatileFar:
                value = memory.Read(
                    frameBase + (operation == kSaveNonvolatile ? std::uint64_t{slot(i + 1)} * 8
                                                               : slot32(i + 1)),
                    8);
                if (!value) {
                    return Applied::kFailed;
                }
                state.Set(info, *value);
                break;
            case kPushMachineFrame: {
                // What the processor pushed on an interrupt or fault: (error code,) rip, cs,
                // eflags, old rsp, ss.
                const std::uint64_t frame = state.sp() + (info != 0 ? 8 : 0);
                const std::optional<std::uint64_t> pc = memory.Read(frame, 8);
                const std::optional<std::uint64_t> sp = memory.Read(frame + 24, 8);
                if (!pc || !sp) {
                    return Applied::kFailed;
                }
                state.pc = *pc;
                state.gpr[kSp] = *sp;
                return Applied::kMachineFrame;
            }
            default:  // xmm registers are not followed
                break;
            }
        }
        i += slots;
    }

    if (!unwind->isChained()) {
        return Applied::kReturnAtSp;
    }
    if (!unwind->chained) {
        return Applied::kFailed;
    }
    return ApplyUnwindInfo(image, unwind->chained->unwindInfo, kWholeProlog, state, memory,
                           depth + 1);
}

enum class Epilog { kNone, kUnwound, kFailed };

// When the code at the frame's pc (`rva`) is (the rest of) an epilog, runs it: an optional
// "add rsp, n" or "lea rsp, [frame register + n]", pops, then a return or a jump out of
// `function` (a tail call). Anything else is the body of the function.
Epilog RunEpilog(formats::Bytes code, std::uint32_t rva, const formats::RuntimeFunction& function,
                 unsigned frameRegister, Registers& state, const Memory& memory) {
    Registers run = state;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < code.size() ? code[k] : -1; };
    const auto immediate32 = [&](std::size_t k) {
        return static_cast<std::uint64_t>(
            static_cast<std::int32_t>(*formats::ReadLe<std::uint32_t>(code, k)));
    };
    if (at(0) == 0x48 && at(1) == 0x83 && at(2) == 0xC4 && code.size() >= 4) {
        run.gpr[kSp] += static_cast<std::uint64_t>(static_cast<std::int8_t>(code[3]));
        i = 4;
    } else if (at(0) == 0x48 && at(1) == 0x81 && at(2) == 0xC4 && code.size() >= 7) {
        run.gpr[kSp] += immediate32(3);
        i = 7;
    } else if ((at(0) == 0x48 || at(0) == 0x49) && at(1) == 0x8D && code.size() >= 3) {
        const unsigned modrm = code[2];
        const unsigned mod = modrm >> 6;
        const unsigned base = (modrm & 7) + (code[0] == 0x49 ? 8 : 0);
        if ((modrm >> 3 & 7) != kSp || (modrm & 7) == kSp || mod == 0 || mod == 3 ||
            base != frameRegister || frameRegister == 0 || !run.Has(base) ||
            code.size() < (mod == 1 ? 4u : 7u)) {
            return Epilog::kNone;
        }
        const std::uint64_t displacement =
            mod == 1 ? static_cast<std::uint64_t>(static_cast<std::int8_t>(code[3]))
                     : immediate32(3);
        run.gpr[kSp] = run.gpr[base] + displacement;
        i = mod == 1 ? 4 : 7;
    }
    // The pops are read from memory only once the whole sequence is known to be an epilog.
    std::size_t popsAt = i;
    for (;;) {
        if (at(i) >= 0x58 && at(i) <= 0x5F) {
            i += 1;
        } else if (at(i) == 0x41 && at(i + 1) >= 0x58 && at(i + 1) <= 0x5F) {
            i += 2;
        } else {
            break;
        }
    }
    const int end = at(i);
    const bool returns = end == 0xC3 || end == 0xC2 || (end == 0xF3 && at(i + 1) == 0xC3);
    bool jumps = false;
    if ((end == 0xE9 && code.size() >= i + 5) || (end == 0xEB && code.size() >= i + 2)) {
        const std::uint64_t length = end == 0xE9 ? 5 : 2;
        const std::uint64_t target =
            rva + i + length +
            (end == 0xE9 ? immediate32(i + 1)
                         : static_cast<std::uint64_t>(static_cast<std::int8_t>(code[i + 1])));
        const std::uint64_t inFunction = target - function.begin;
        jumps = inFunction >= std::uint64_t{function.end} - function.begin;
    }
    if (!returns && !jumps) {
        return Epilog::kNone;
    }
    while (popsAt < i) {
        const unsigned r =
            code[popsAt] == 0x41 ? 8 + (code[popsAt + 1] - 0x58) : code[popsAt] - 0x58;
        popsAt += code[popsAt] == 0x41 ? 2 : 1;
        const std::optional<std::uint64_t> value = memory.Read(run.sp(), 8);
        if (!value) {
            return Epilog::kFailed;
        }
        run.Set(r, *value);
        run.gpr[kSp] += 8;
    }
    state = run;
    return Epilog::kUnwound;
}

std::optional<Registers> Return(Registers state, const Memory& memory) {
    const std::optional<std::uint64_t> pc = memory.Read(state.sp(), 8);
    if (!pc) {
        return std::nullopt;
    }
    state.pc = *pc;
    state.gpr[kSp] += 8;
    state.known &= kNonvolatile;
    return state;
}

}  // namespace

std::optional<std::uint32_t> X64FunctionStart(const formats::PeImage& image, std::uint32_t rva) {
    std::optional<formats::RuntimeFunction> function = image.FindRuntimeFunction(rva);
    for (int depth = 0; function && depth <= kMaxChain; ++depth) {
        const std::optional<formats::UnwindInfo> info = image.ReadUnwindInfo(function->unwindInfo);
        if (!info || !info->chained) {
            return function->begin;
        }
        function = info->chained;
    }
    return std::nullopt;
}

std::optional<Registers> UnwindX64(const formats::PeImage& image, std::uint64_t base,
                                   const Registers& frame, const Memory& memory, bool innermost) {
    if (frame.pc < base || frame.pc - base >= image.sizeOfImage() ||
        (!innermost && frame.pc == base)) {
        return std::nullopt;
    }
    const auto rva = static_cast<std::uint32_t>(frame.pc - base);
    // A return address may lie just past its function's end, when the call was the last
    // instruction (a call that does not return).
    const std::optional<formats::RuntimeFunction> function =
        image.FindRuntimeFunction(innermost ? rva : rva - 1);
    Registers state = frame;
    if (!function) {
        return Return(state, memory);
    }
    const std::optional<formats::UnwindInfo> info = image.ReadUnwindInfo(function->unwindInfo);
    if (!info) {
        return std::nullopt;
    }
    const std::uint32_t offset = rva - function->begin;
    if (innermost && offset >= info->prologSize) {
        switch (RunEpilog(image.ReadUpTo(rva, 64), rva, *function, info->frameRegister, state,
                          memory)) {
        case Epilog::kUnwound:
            return Return(state, memory);
        case Epilog::kFailed:
            return std::nullopt;
        case Epilog::kNone:
            break;
        }
    }
    switch (ApplyUnwindInfo(image, function->unwindInfo, offset, state, memory, 0)) {
    case Applied::kReturnAtSp:
        return Return(state, memory);
    case Applied::kMachineFrame:
        state.known &= kNonvolatile;
        return state;
    case Applied::kFailed:
        break;
    }
    return std::nullopt;
}

}  // namespace crashreport
