// faultkeep's work for one crash, step by step, over tool_platform.h: open the crashed process
// (process_access.h), read the crash, write the dump aside, checked whole and true
// (checked_dump.h), publish it under its final name (temporary_dump.h), wait for the other tools
// of a crash storm (other_tools.h), signal the crash hand-off's event, and keep the dump
// directory within its retention (retention.h), once the crash is sent to the team (README
// "Sending crashes to the team") when uploads are on. A running process (--pid) is dumped the
// same way, without an event to signal or other tools to wait for. Each step is a function of its
// own that fails with an Error carrying its message and exit code, so that a new step or a new mode
// is a new line here. Portable: the native tests run it against a fake platform.
#pragma once

#include "faultkeep/arguments.h"
#include "faultkeep/error.h"
#include "faultkeep/tool_platform.h"

namespace faultkeep {

// Dumps the crash `request` describes and returns the exit code (exit_codes.h). The path of the
// dump goes to standard output; each failure, one line, to standard error.
int DumpCrash(const DumpRequest& request, ToolPlatform& platform);

// Sends the pending reports of `request` once (--upload) and prints how many went, on one line.
int SendPendingReports(const UploadRequest& request, ToolPlatform& platform);

// Says what `error` is on standard error, as "faultkeep: <message>", and returns its exit code.
int ReportFailure(ToolPlatform& platform, const Error& error);

}  // namespace faultkeep
