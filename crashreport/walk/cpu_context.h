// The registers of a thread as a dump stores them: a Windows CONTEXT record of the crashed
// process's architecture.
#pragma once

#include "crashreport/walk/registers.h"
#include "formats/bytes.h"

#include <optional>

namespace crashreport {

// The general registers and the pc of `context`, read at the offsets of the x86 or the x64
// CONTEXT; nothing when the record is too short to hold them.
std::optional<Registers> ReadContext(formats::Bytes context, Architecture architecture);

}  // namespace crashreport
