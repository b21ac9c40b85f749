// A crash storm: when several threads of one process crash at once, each crash hand-off starts a
// tool of its own, and the first event signalled ends the process for all of them, so that a
// tool that signalled as soon as its own dump was published would leave the others to dump a
// process that is gone. Each tool therefore leaves a mark once it is done with the process, dump
// or no dump, and signals only when every other tool the process started has left its mark or
// ended, or when kOtherToolsWaitMs have passed.
//
// The other tools are found as processes of this tool's program that the crashed process started,
// from the moment they exist, before they run a line of their own: a tool that starts late is
// waited for even if it has not got as far as opening the process. What no tool can see is a
// crash whose hand-off has not started its tool yet when the last tool signals: a thread that
// crashes after the others' dumps are all done goes without a dump, as it would without the
// storm. The bound keeps a tool that hangs from holding the crash for the hand-off's whole wait.
#pragma once

#include "faultkeep/tool_platform.h"

#include <cstdint>
#include <string>

namespace faultkeep {

// How long a tool that is done waits for the others: far more than a dump takes, even emulated,
// and well under the five minutes the crash hand-off waits for its tool.
inline constexpr std::uint32_t kOtherToolsWaitMs = 120000;
// How often it looks.
inline constexpr unsigned kOtherToolsLookMs = 50;

// The mark tool `toolId` leaves once done with crashed process `processId`, started at
// `processStarted` (100 ns units since 1601): the start time keeps a later process that reuses
// the id apart.
std::wstring DoneMarkName(std::uint32_t processId, std::uint64_t processStarted,
                          std::uint32_t toolId);

// Leaves this tool's mark, then waits, looking every kOtherToolsLookMs, until no other tool of
// the crash is at work, at most kOtherToolsWaitMs. A tool that started before the crashed process
// did belongs to another process that had the same id, and is not waited for. Whether every other
// tool was done in time.
bool AwaitOtherTools(ToolPlatform& platform, std::uint32_t processId, std::uint64_t processStarted);

}  // namespace faultkeep
