// The process-wide hand-off state, shared by the start-up preparation, which writes it, and the
// crash filter, which reads it.
#pragma once

#include "crash/crash_handoff.h"

namespace crash {

// PrepareCrashHandOff writes both once, during static initialisation and before it installs the
// filter; from then on they are only read, by any thread that crashes, possibly by several at
// once, so they need no lock. Constant-initialised, so they are valid before any dynamic
// initialiser runs.
extern constinit const platform::Platform* g_platform;
extern constinit HandOffPaths g_paths;

}  // namespace crash
