// The processor context records a minidump holds (winnt.h's CONTEXT for i386 and for AMD64):
// where each register that this system reads lies. faultkeep checks every offset against the
// Windows headers of its own build.
#pragma once

#include <cstdint>

namespace formats::context {

// i386: Edi, Esi, Ebx, Edx, Ecx, Eax, Ebp, Eip, SegCs, EFlags, Esp, 4 bytes each from 0x9C.
inline constexpr std::uint64_t kX86Edi = 0x9C;
inline constexpr std::uint64_t kX86Esi = 0xA0;
inline constexpr std::uint64_t kX86Ebx = 0xA4;
inline constexpr std::uint64_t kX86Edx = 0xA8;
inline constexpr std::uint64_t kX86Ecx = 0xAC;
inline constexpr std::uint64_t kX86Eax = 0xB0;
inline constexpr std::uint64_t kX86Ebp = 0xB4;
inline constexpr std::uint64_t kX86Eip = 0xB8;
inline constexpr std::uint64_t kX86Esp = 0xC4;

// AMD64: Rax to R15 in their encoding order, 8 bytes each from 0x78 (Rsp the fifth), then Rip.
inline constexpr std::uint64_t kAmd64Rax = 0x78;
inline constexpr std::uint64_t kAmd64Rsp = 0x98;
inline constexpr std::uint64_t kAmd64Rip = 0xF8;

}  // namespace formats::context
