// One step of an i386 stack walk from DWARF call-frame information: the .eh_frame section that
// GCC writes into 32-bit MinGW images for its own (DWARF-2) exception handling. The format is
// the DWARF standard's (section 6.4) with the .eh_frame changes of the Linux Standard Base: CIE
// id 0, CIE pointers relative to the FDE, pointer encodings in the augmentation.
#pragma once

#include "crashreport/walk/registers.h"
#include "formats/bytes.h"

#include <cstdint>
#include <optional>

namespace crashreport {

// The code an FDE covers, in the image's own addresses.
struct FdeRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The FDE of `ehFrame` (a whole .eh_frame section whose first byte has the address
// `sectionAddress`) that covers `address`; nothing when none does or the section is damaged
// before it.
std::optional<FdeRange> FindFde(formats::Bytes ehFrame, std::uint64_t sectionAddress,
                                std::uint64_t address);

// The registers of the caller of the i386 frame `frame`, whose code stands at `address` in the
// image's own addresses: the pc for the innermost frame, the return address less one for a frame
// below a call (so that the rules of the call instruction apply). Caller-saved registers (eax, ecx,
// edx) become unknown; callee-saved ones without a rule keep their value. Nothing when no FDE
// covers `address`, the information is damaged or uses what this interpreter does not know, or the
// rules need registers or memory that are not known.
std::optional<Registers> UnwindCfi(formats::Bytes ehFrame, std::uint64_t sectionAddress,
                                   std::uint64_t address, const Registers& frame,
                                   const Memory& memory);

}  // namespace crashreport
