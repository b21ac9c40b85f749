// Writing the dump aside: each dump type in turn, from the fullest dbghelp accepts
// (dump_types.h), written into the temporary file, read back, amended with what dbghelp left out
// (the faulting stack, the modules' build ids) and checked whole and true to the crash. A dump is
// whole and true or the next type is tried: dbghelp does not reliably report a failed write (a
// full volume gave a dump whose streams point past its end) and can write a well-formed dump of
// wrong memory. The dump is read back once after dbghelp and once after each amendment that
// changed it, and each of its streams decoded once a reading (decoded_dump.h). Portable over
// tool_platform.h.
#pragma once

#include "faultkeep/arguments.h"
#include "faultkeep/crash_facts.h"
#include "faultkeep/error.h"
#include "faultkeep/tool_platform.h"

#include <cstdint>

namespace faultkeep {

// Writes a whole and true dump of the crash in `request` and `facts` into `file`: the type
// written. Fails with ExitCode::kDumpFailed and what went wrong with the last type tried; `file`
// then holds what that attempt left.
Expected<std::uint32_t> WriteCheckedDump(CrashedProcess& process, File& file,
                                         const DumpRequest& request, const CrashFacts& facts);

}  // namespace faultkeep
