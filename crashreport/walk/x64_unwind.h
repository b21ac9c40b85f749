// One step of an x64 stack walk from an image's own unwind data: the exception directory (.pdata)
// and its UNWIND_INFO records (.xdata), interpreted as Microsoft's x64 exception-handling
// documentation describes them.
#pragma once

#include "crashreport/walk/registers.h"
#include "formats/pe_image.h"

#include <cstdint>
#include <optional>

namespace crashreport {

// The registers of the caller of the frame `frame`, whose pc lies in `image`, loaded at `base`.
// `innermost` says the frame stopped at its pc (the exception's context) rather than at a return
// address; only such a frame can stand inside an epilog, and it is looked up at the pc itself
// rather than just before it. A pc that no table entry covers is in a leaf function, which has
// its return address at rsp. Only the nonvolatile registers (rbx, rbp, rsi, rdi, r12 to r15) and
// rsp carry over. Nothing when the unwind data is not held or is damaged, uses a code this walker
// does not know, or needs memory that the dump does not hold.
std::optional<Registers> UnwindX64(const formats::PeImage& image, std::uint64_t base,
                                   const Registers& frame, const Memory& memory, bool innermost);

// The start of the function whose code holds `rva`: the begin address of its primary table
// entry, following chained entries (a function's cold or shrink-wrapped parts) to it. Nothing
// when no entry covers `rva`.
std::optional<std::uint32_t> X64FunctionStart(const formats::PeImage& image, std::uint32_t rva);

}  // namespace crashreport
