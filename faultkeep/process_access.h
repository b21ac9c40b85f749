// How faultkeep reaches the crashed process: it opens it, makes sure it is the crashed one and
// not a newer process that took over its id, takes the completion event the crash hand-off waits
// on, and reads the crash from the process's own records, apart from dbghelp. A running process
// (--pid) is opened the same way, has no event to take and no exception to read. Portable over
// tool_platform.h, so that each refusal and its message are tested natively.
#pragma once

#include "faultkeep/arguments.h"
#include "faultkeep/crash_facts.h"
#include "faultkeep/error.h"
#include "faultkeep/tool_platform.h"

#include <cstdint>
#include <memory>

namespace faultkeep {

struct OpenedProcess {
    std::unique_ptr<CrashedProcess> process;
    std::uint64_t startTime = 0;  // when the process started
};

// Opens the process of `request` and, for a crash, refuses it unless it is the crashed one
// (IsTheCrashedProcess); a running process was named by a person just now. Fails with
// ExitCode::kNoProcess or kNotTheCrashed.
Expected<OpenedProcess> OpenCrashedProcess(ToolPlatform& platform, const DumpRequest& request);

// Takes the completion event of the crash of `request` from `process`. Fails with
// ExitCode::kNoEvent.
Expected<void> TakeCompletionEvent(CrashedProcess& process, const DumpRequest& request);

// The crash of `request` as `process` holds it; for a running process, its main module only.
// Fails with ExitCode::kDumpFailed.
Expected<CrashFacts> ReadCrash(const CrashedProcess& process, const DumpRequest& request);

}  // namespace faultkeep
