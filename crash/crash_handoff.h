// The crash hand-off: prepared while the process is healthy, used when an exception goes
// unhandled in any thread. At crash time the filter starts the dump tool beside the executable,
// waits for it to finish with this process, and lets the system's crash handling go on.
#pragma once

#include "crash/dump_tool_command_line.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace crash {

// MAX_PATH, terminator included, for each prepared path.
inline constexpr std::size_t kPathCapacity = 260;
// How long a crashing process waits for the dump tool: five minutes.
inline constexpr std::uint32_t kDumpToolWaitMs = 300000;
// EXCEPTION_CONTINUE_SEARCH: the system's own handling of the crash goes on.
inline constexpr long kContinueSearch = 0;
// The exception code with which a C++ exception that nothing caught is handed to the crash
// filter: an application error code, 0xE0 followed by "GCC".
inline constexpr std::uint32_t kUncaughtCppExceptionCode = 0xE0474343;
// The exception code with which the C runtime's abort() is handed to the crash filter: the
// system's STATUS_FATAL_APP_EXIT, "application requested termination".
inline constexpr std::uint32_t kAbortCode = 0x40000015;

inline constexpr wchar_t kDumpToolName[] = L"faultkeep.exe";
inline constexpr wchar_t kProductFolder[] = L"Quorsa\\Tiv";

// What the crash filter needs, worked out before any crash.
struct HandOffPaths {
    wchar_t dumpDirectory[kPathCapacity] = {};  // <local app data>\Quorsa\Tiv\CrashDumps
    wchar_t dumpToolPath[kPathCapacity] = {};   // <executable directory>\faultkeep.exe
};

// Fills `paths` from the local application-data folder and the executable's path. False, with
// `paths` unusable, when the folder lookup fails, when the executable's path comes back cut off or
// without a backslash, or when either result would not fit its 260 characters.
bool BuildHandOffPaths(const platform::Platform& platform, HandOffPaths& paths);

// One crash's hand-off: creates the completion event, starts the dump tool, waits for it to exit
// or signal (at most kDumpToolWaitMs), closes the tool's thread, process and the event in that
// order and returns kContinueSearch, on every path. Makes no heap allocation of its own, loads no
// module and runs no other module's code: the paths are prepared and the command line lives on
// the stack. After a stack overflow, or with too little stack left, it does all this on a stack it
// switches to on the same thread; when no such stack can be had it gives up at once. A second
// crash on a thread that is already inside its hand-off returns at once.
long HandOffCrash(const platform::Platform& platform, const HandOffPaths& paths,
                  platform::ExceptionPointers* exceptionPointers);

// The process's top-level exception filter once PrepareCrashHandOff has succeeded.
long PLATFORM_WINAPI CrashFilter(platform::ExceptionPointers* exceptionPointers);

// Runs once during static initialisation. On success it stores the paths and `platform` for the
// crash filter, installs CrashFilter as the top-level filter and routes the termination of an
// uncaught C++ exception and the C runtime's abort() to it. On failure it stays silent and
// changes nothing.
void PrepareCrashHandOff(const platform::Platform& platform);

// Where an uncaught C++ exception ends once the hand-off is prepared: the exception becomes an
// unhandled one with kUncaughtCppExceptionCode, so the crash filter sees it like a fault.
void EndUncaughtException();

// The C runtime's SIGABRT handler once the hand-off is prepared: abort(), and so a failed assert,
// becomes an unhandled exception with kAbortCode. msvcrt's abort() raises SIGABRT and then ends
// the process with exit code 3, and nothing of it would reach the crash filter. It first arms
// itself again, as msvcrt disarms it before every call. Only the first abort in the process is
// handed off: a later one on another thread starts no tool, waits (at most kDumpToolWaitMs) for
// the first one's hand-off to end the process, and ends it with kAbortCode if it is still running;
// a later one on the first one's thread ends the process with kAbortCode at once.
void EndAbort(int signal);

}  // namespace crash
