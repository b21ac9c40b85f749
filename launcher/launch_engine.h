// The launcher's whole run: load the engine module from beside the executable and hand it the
// command line.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstdio>

namespace launcher {

// The engine module's export: called once with the argument count and the very argument vector
// the process start-up produced; its result becomes the process exit code.
using EngineEntry = int(PLATFORM_CDECL*)(int argc, wchar_t** argv);

inline constexpr wchar_t kEngineModuleName[] = L"dravencore.dll";
inline constexpr char kEngineEntryName[] = "veklaunch_main";
// SEM_FAILCRITICALERRORS: the system reports critical errors to the caller instead of a box.
inline constexpr std::uint32_t kFailCriticalErrors = 0x0001;

// Loads "<executable directory>\dravencore.dll" by full path, calls its veklaunch_main with argc
// and argv and returns that result. On a failed hand-over writes exactly one line to `out` and
// returns -1. The loader's error boxes are off while the engine loads, and only then. The engine
// module is never unloaded. Exceptions that leave the engine are not
// caught here: they are the process's unhandled exceptions.
int LaunchEngine(const platform::Platform& platform, int argc, wchar_t** argv, std::FILE* out);

}  // namespace launcher
