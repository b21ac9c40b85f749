// The crash hand-off is prepared by the launcher's only static initialiser of its own, so that it
// is in place before wmain runs and before the engine module is loaded.
#include "crash/crash_handoff.h"
#include "platform/windows_platform.h"

namespace {

const bool g_crashHandOffPrepared = (crash::PrepareCrashHandOff(platform::kWindowsPlatform), true);

}  // namespace
