// A dump's CONTEXT records read into the walk's registers.
#include "crashreport/walk/cpu_context.h"

#include "formats/context_layout.h"

namespace crashreport {
namespace {

using namespace formats::context;

// The i386 registers in their encoding order, as Registers numbers them.
constexpr std::uint64_t kX86Offsets[] = {kX86Eax, kX86Ecx, kX86Edx, kX86Ebx,
                                         kX86Esp, kX86Ebp, kX86Esi, kX86Edi};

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
