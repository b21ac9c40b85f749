// The process-wide hand-off state, shared by the start-up preparation, which writes it, and the
// crash-time code, which reads it.
#pragma once

#include "crash/crash_handoff.h"

#include <atomic>
#include <cstdint>

namespace crash {

// PrepareCrashHandOff writes both once, during static initialisation and before it installs the
// filter; from then on they are only read, by any thread that crashes, possibly by several at
// once, so they need no lock. Constant-initialised, so they are valid before any dynamic
// initialiser runs.
extern constinit const platform::Platform* g_platform;
extern constinit HandOffPaths g_paths;

// The C runtime's signal(), with which the abort handler arms itself again at crash time. Taken
// by PrepareCrashHandOff before it installs that handler, so that the crash-time code calls it
// without naming the runtime; read-only like the two above.
using SignalHandler = void (*)(int);
using SignalFunction = SignalHandler (*)(int, SignalHandler);
extern constinit SignalFunction g_signal;

// The thread whose abort() is being handed off, 0 while none is. Claimed by the first abort with
// an interlocked compare-exchange and never given back: that abort ends the process.
extern constinit std::atomic<std::uint32_t> g_abortingThread;

}  // namespace crash
