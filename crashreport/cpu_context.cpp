#include "crashreport/cpu_context.h"

namespace crashreport {
namespace {

// x86 CONTEXT: Edi, Esi, Ebx, Edx, Ecx, Eax, Ebp, Eip, SegCs, EFlags, Esp, 4 bytes each from 0x9C.
constexpr unsigned kX86Offsets[] = {
    0xB0,  // eax
    0xAC,  // ecx
    0xA8,  // edx
    0xA4,  // ebx
    0xC4,  // esp
    0xB4,  // ebp
    0xA0,  // esi
    0x9C,  // edi
};
constexpr unsigned kX86Eip = 0xB8;
// x64 CONTEXT: Rax to R15 in encoding order, 8 bytes each from 0x78, then Rip.
constexpr unsigned kAmd64Rax = 0x78;
constexpr unsigned kAmd64Rip = 0xF8;

}  // namespace

std::optional<Registers> ReadContext(formats::Bytes context, Architecture architecture) {
    Registers registers;
    if (architecture == Architecture::kX86) {
        const std::optional<std::uint32_t> eip = formats::ReadLe<std::uint32_t>(context, kX86Eip);
        if (!eip || !formats::ReadLe<std::uint32_t>(context, kX86Offsets[kSp])) {
            return std::nullopt;
        }
        registers.pc = *eip;
        for (unsigned r = 0; r < 8; ++r) {
            registers.Set(r, *formats::ReadLe<std::uint32_t>(context, kX86Offsets[r]));
        }
        return registers;
    }
    const std::optional<std::uint64_t> rip = formats::ReadLe<std::uint64_t>(context, kAmd64Rip);
    if (!rip) {
        return std::nullopt;
    }
    registers.pc = *rip;
    for (unsigned r = 0; r < 16; ++r) {
        registers.Set(r, *formats::ReadLe<std::uint64_t>(context, kAmd64Rax + 8 * r));
    }
    return registers;
}

}  // namespace crashreport
