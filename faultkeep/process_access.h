// How faultkeep reaches the crashed process: it opens it, makes sure it is the crashed one and
// not a newer process that took over its id, takes the completion event the crash hand-off waits
// on, and reads the crash from the process's own records, apart from dbghelp. Portable over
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
    std::unique_ptr<CrashedProcess> process;  // with the completion event taken
    std::uint64_t startTime = 0;              // when the crashed process started
};

// Opens the process of `request`, refuses it unless it is the crashed one (IsTheCrashedProcess)
// and takes its completion event. Fails with ExitCode::kNoProcess, kNotTheCrashed or kNoEvent.
Expected<OpenedProcess> OpenCrashedProcess(ToolPlatform& platform, const DumpRequest& request);

// The crash of `request` as `process` holds it. Fails with ExitCode::kDumpFailed.
Expected<CrashFacts> ReadCrash(const CrashedProcess& process, const DumpRequest& request);

}  // namespace faultkeep
