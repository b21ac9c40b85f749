// The stack walk: each step's ways of finding the caller, tried in order, and what it knows of
// the modules and their code.
#include "crashreport/walk/stack_walk.h"

#include "crashreport/walk/cfi.h"
#include "crashreport/walk/x64_unwind.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace crashreport {
namespace {

// How far a scan looks above the stack pointer for a return address: frames of system code that
// keeps whole CONTEXT records on the stack run to a few KiB.
constexpr std::uint64_t kScanWords = 2048;
// How far above a frame found by its frame pointer the same return address may lie again.
constexpr std::uint64_t kResyncWords = 64;

// The fewest bytes a PE image's headers take: a DOS header, "PE\0\0", the file header and the
// smaller (PE32) optional header. No code lies there, whatever else is known of the module.
constexpr std::uint64_t kSmallestHeaders = 0x40 + 4 + 20 + 224;

// Whether `address` lies in its module's headers: below the image's SizeOfHeaders, or without
// the image below the smallest headers an image can have. A code address never does, though a
// damaged or hostile image may mark a section over them as code.
bool InHeaders(const LoadedModule& module, std::uint64_t address) {
    const std::uint64_t rva = address - module.base;
    return rva < kSmallestHeaders ||
           (module.image != nullptr && rva < module.image->sizeOfHeaders());
}

// Without the image, a module's frame data still tells its code: the call just before a return
// address lies in a function that a record describes. A value such as the module's own handle
// (its base), which code keeps in registers and so on the stack, is no return address.
bool AfterCodeByFrameData(const LoadedModule& module, std::uint64_t address) {
    const auto rva = static_cast<std::uint32_t>(address - module.base);
    return rva != 0 && module.frameData->Find(rva - 1) != nullptr;
}

// A value that a call could have pushed: inside a module, and when its image is at hand, in its
// code just after a call instruction; without the image, after code its frame data describes.
bool LooksLikeReturnAddress(std::span<const LoadedModule> modules, std::uint64_t address) {
    const LoadedModule* module = ModuleAt(modules, address);
    if (module == nullptr || InHeaders(*module, address)) {
        return false;
    }
    if (module->image == nullptr) {
        return module->frameData == nullptr || AfterCodeByFrameData(*module, address);
    }
    const auto rva = static_cast<std::uint32_t>(address - module->base);
    if (!module->image->IsCode(rva) || rva < 2) {
        return false;
    }
    const std::uint32_t back = rva < 7 ? rva : 7;
    const formats::Bytes before = module->image->ReadUpTo(rva - back, back);
    return EndsWithCall(before);
}

// Whether `address` can be a caller's pc: in a module, and in its code when the image or its frame
// data is at hand.
bool InCode(std::span<const LoadedModule> modules, std::uint64_t address) {
    const LoadedModule* module = ModuleAt(modules, address);
    if (module == nullptr || InHeaders(*module, address)) {
        return false;
    }
    if (module->image != nullptr) {
        return module->image->IsCode(static_cast<std::uint32_t>(address - module->base));
    }
    return module->frameData == nullptr || AfterCodeByFrameData(*module, address);
}

// The first slot at or above `from`, within `words` stack words of `size` bytes, that holds
// `value`.
std::optional<std::uint64_t> FindWord(const Memory& memory, std::uint64_t from, std::uint64_t value,
                                      StackBounds stack, unsigned size, std::uint64_t words) {
    for (std::uint64_t slot = from; slot + size <= stack.high && slot < from + size * words;
         slot += size) {
        const std::optional<std::uint64_t> word = memory.Read(slot, size);
        if (!word) {
            return std::nullopt;
        }
        if (*word == value) {
            return slot;
        }
    }
    return std::nullopt;
}

// The callee-saved registers, which a frame found without unwind information keeps from the
// frame below it: nothing better is known of them.
std::uint16_t CalleeSaved(Architecture architecture) {
    const std::uint16_t common = 1u << kBx | 1u << kBp | 1u << kSi | 1u << kDi;
    return architecture == Architecture::kX86
               ? common
               : static_cast<std::uint16_t>(common | 1u << kR12 | 1u << kR13 | 1u << kR14 |
                                            1u << kR15);
}

std::optional<Registers> FromUnwindInformation(Architecture architecture,
                                               const LoadedModule& module, const Registers& frame,
                                               const Memory& memory, bool innermost) {
    const formats::PeImage& image = *module.image;
    if (architecture == Architecture::kAmd64) {
        return UnwindX64(image, module.base, frame, memory, innermost);
    }
    const std::optional<formats::PeImage::EhFrameData> ehFrame = image.EhFrame();
    if (!ehFrame) {
        return std::nullopt;
    }
    // The tables speak of the image at its preferred base; the module may lie elsewhere.
    const std::uint64_t address =
        image.imageBase() + (frame.pc - module.base) - (innermost ? 0 : 1);
    return UnwindCfi(ehFrame->bytes, ehFrame->address, address, frame, memory);
}

// i386 code that Microsoft's toolchains built, from its PDB's frame data. The record is looked up
// like the call-frame information: at the pc itself for the innermost frame, else just before the
// return address.
std::optional<Registers> FromFrameData(std::span<const LoadedModule> modules,
                                       const LoadedModule& module, const Registers& frame,
                                       const Memory& memory, StackBounds stack, bool innermost) {
    const auto rva = static_cast<std::uint32_t>(frame.pc - module.base);
    const FrameDataEntry* entry = module.frameData->Find(innermost || rva == 0 ? rva : rva - 1);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return UnwindFrameData(*entry, frame, memory, stack.high, [&](std::uint64_t value) {
        return LooksLikeReturnAddress(modules, value);
    });
}

// Code built with frame pointers keeps the caller's ebp (rbp) at [ebp] and the return address
// just above it.
std::optional<Registers> FromFramePointer(Architecture architecture, const Registers& frame,
                                          const Memory& memory, StackBounds stack) {
    const unsigned size = PointerSize(architecture);
    if (!frame.Has(kBp) || frame.gpr[kBp] < frame.sp() || frame.gpr[kBp] + 2 * size > stack.high) {
        return std::nullopt;
    }
    const std::uint64_t bp = frame.gpr[kBp];
    const std::optional<std::uint64_t> savedBp = memory.Read(bp, size);
    const std::optional<std::uint64_t> returnAddress = memory.Read(bp + size, size);
    if (!savedBp || !returnAddress) {
        return std::nullopt;
    }
    Registers caller;
    caller.pc = *returnAddress;
    caller.gpr[kSp] = bp + 2 * size;
    caller.Set(kBp, *savedBp);
    return caller;
}

// The thread's start routine (RtlUserThreadStart, BaseProcessStart) returns to 0, by its unwind
// data, as a leaf, or by its frame pointer chain: the walk is at the thread's outermost frame, and
// a scan above it would only find stale values (the start routine's argument, exception
// registrations).
bool EndsThread(const std::optional<Registers>& caller) {
    return caller && caller->pc == 0;
}

// Where the frame pointer chain is worth following: on i386, where code keeps it by habit; on
// x64 only where nothing better tells the frame (no module, or none of its unwind data at hand,
// as in a dump of another system), since code with unwind data uses rbp as it likes.
bool TriesFramePointer(Architecture architecture, const LoadedModule* module) {
    return architecture == Architecture::kX86 || module == nullptr || module->image == nullptr;
}

std::optional<Registers> FromScan(Architecture architecture, std::span<const LoadedModule> modules,
                                  const Registers& frame, const Memory& memory, StackBounds stack) {
    const unsigned size = PointerSize(architecture);
    for (std::uint64_t slot = frame.sp(), words = 0;
         words < kScanWords && slot + size <= stack.high; slot += size, ++words) {
        const std::optional<std::uint64_t> value = memory.Read(slot, size);
        if (!value) {
            return std::nullopt;
        }
        if (LooksLikeReturnAddress(modules, *value)) {
            Registers caller = frame;
            caller.known &= CalleeSaved(architecture);
            caller.pc = *value;
            caller.gpr[kSp] = slot + size;
            return caller;
        }
    }
    return std::nullopt;
}

}  // namespace

const LoadedModule* ModuleAt(std::span<const LoadedModule> modules, std::uint64_t address) {
    const auto after = std::upper_bound(
        modules.begin(), modules.end(), address,
        [](std::uint64_t value, const LoadedModule& module) { return value < module.base; });
    if (after == modules.begin()) {
        return nullptr;
    }
    const LoadedModule& module = *std::prev(after);
    return address - module.base < module.size ? &module : nullptr;
}

std::uint64_t CodeOffset(FoundBy foundBy, std::uint64_t moduleOffset) {
    return foundBy == FoundBy::kContext || moduleOffset == 0 ? moduleOffset : moduleOffset - 1;
}

std::optional<std::uint32_t> FunctionStart(Architecture architecture, const formats::PeImage& image,
                                           std::uint32_t rva) {
    if (architecture == Architecture::kAmd64) {
        return X64FunctionStart(image, rva);
    }
    const std::optional<formats::PeImage::EhFrameData> ehFrame = image.EhFrame();
    if (!ehFrame) {
        return std::nullopt;
    }
    const std::optional<FdeRange> fde =
        FindFde(ehFrame->bytes, ehFrame->address, image.imageBase() + rva);
    if (!fde || fde->begin < image.imageBase()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(fde->begin - image.imageBase());
}

const char* FoundByText(FoundBy how) {
    switch (how) {
    case FoundBy::kContext:
        return "context";
    case FoundBy::kUnwindInfo:
        return "unwind info";
    case FoundBy::kCfi:
        return "cfi";
    case FoundBy::kFrameData:
        return "frame data";
    case FoundBy::kFramePointer:
        return "frame pointer";
    case FoundBy::kScan:
        return "scan";
    }
    return "";
}

bool EndsWithCall(formats::Bytes before) {
    const std::size_t size = before.size();
    if (size >= 5 && before[size - 5] == 0xE8) {
        return true;
    }
    // FF /2: the ModRM byte's reg field is 2; its mod and r/m fields give the length.
    for (std::size_t length = 2; length <= 7 && length <= size; ++length) {
        if (before[size - length] != 0xFF) {
            continue;
        }
        const unsigned modrm = before[size - length + 1];
        const unsigned mod = modrm >> 6;
        const unsigned rm = modrm & 7;
        if ((modrm >> 3 & 7) != 2) {
            continue;
        }
        std::size_t expected = 2;
        if (mod == 0 && rm == 5) {
            expected = 6;  // disp32, or rip-relative on x64
        } else if (mod == 0 && rm == 4) {
            // A SIB byte whose base field 5 brings a disp32.
            expected = length >= 3 && (before[size - length + 2] & 7) == 5 ? 7 : 3;
        } else if (mod == 1) {
            expected = rm == 4 ? 4 : 3;
        } else if (mod == 2) {
            expected = rm == 4 ? 7 : 6;
        }
        if (expected == length) {
            return true;
        }
    }
    return false;
}

Walk WalkStack(Architecture architecture, const Registers& context,
               std::span<const LoadedModule> modules, const Memory& memory, StackBounds stack,
               std::size_t maxFrames) {
    Walk walk;
    walk.frames.push_back({context.pc, context.sp(), FoundBy::kContext});
    Registers frame = context;
    FoundBy found = FoundBy::kContext;
    for (bool innermost = true;; innermost = false) {
        // A step must move up the stack and land in code; anything else is a wrong guess.
        const auto fits = [&](const std::optional<Registers>& next) {
            return next && next->sp() > frame.sp() && next->sp() <= stack.high &&
                   InCode(modules, next->pc);
        };
        const LoadedModule* module = ModuleAt(modules, frame.pc);
        std::optional<Registers> caller;
        FoundBy how = FoundBy::kScan;
        if (module != nullptr && module->frameData != nullptr &&
            architecture == Architecture::kX86) {
            caller = FromFrameData(modules, *module, frame, memory, stack, innermost);
            how = FoundBy::kFrameData;
        }
        if (!fits(caller) && module != nullptr && module->image != nullptr) {
            caller = FromUnwindInformation(architecture, *module, frame, memory, innermost);
            how = architecture == Architecture::kAmd64 ? FoundBy::kUnwindInfo : FoundBy::kCfi;
            if (architecture == Architecture::kAmd64 && EndsThread(caller)) {
                return walk;
            }
            if (!fits(caller) && found == FoundBy::kFramePointer) {
                // Through system code that copies its caller's frame (Wine's thunks do), the
                // frame pointer chain gives the right return address but from the copy: the
                // frame's unwind rules then hold from where the same value lies further up.
                const unsigned size = PointerSize(architecture);
                if (const auto slot =
                        FindWord(memory, frame.sp(), frame.pc, stack, size, kResyncWords)) {
                    Registers moved = frame;
                    moved.gpr[kSp] = *slot + size;
                    caller = FromUnwindInformation(architecture, *module, moved, memory, false);
                }
            }
        }

        if (!fits(caller) && TriesFramePointer(architecture, module)) {
            caller = FromFramePointer(architecture, frame, memory, stack);
            how = FoundBy::kFramePointer;
            // On x64 this rbp may be no frame pointer at all, so its zeros end nothing. On i386
            // the chain's end holds a saved frame pointer of 0 too: a stale ebp that points at
            // one zero word is no end.
            if (architecture == Architecture::kX86 && EndsThread(caller) && caller->gpr[kBp] == 0) {
                return walk;
            }
            if (caller && !LooksLikeReturnAddress(modules, caller->pc)) {
                caller.reset();
            }
        }
        if (!fits(caller)) {
            caller = FromScan(architecture, modules, frame, memory, stack);
            how = FoundBy::kScan;
        }
        if (!fits(caller)) {
            return walk;
        }
        if (walk.frames.size() == maxFrames) {
            walk.cutShort = true;
            return walk;
        }
        walk.frames.push_back({caller->pc, caller->sp(), how});
        frame = *caller;
        found = how;
    }
}

}  // namespace crashreport
