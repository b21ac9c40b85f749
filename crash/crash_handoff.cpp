// The start-up half of the crash hand-off: the paths are worked out and the filter installed while
// the process is healthy, so that the crash-time half (crash_filter.cpp) has nothing left to build.
#include "crash/crash_handoff.h"
#include "crash/handoff_state.h"

#include <csignal>
#include <cwchar>
#include <exception>

namespace crash {

constinit const platform::Platform* g_platform = nullptr;
constinit HandOffPaths g_paths{};
constinit SignalFunction g_signal = nullptr;

namespace {

constexpr wchar_t kCrashDumpsFormat[] = L"%ls\\%ls\\CrashDumps";

// Copies the terminated `text` into `target`; false if it would not fit with its terminator.
bool CopyBounded(wchar_t* target, std::size_t capacity, const wchar_t* text) {
    const std::size_t length = std::wcslen(text);
    if (length >= capacity) {
        return false;
    }
    std::wmemcpy(target, text, length + 1);
    return true;
}

}  // namespace

bool BuildHandOffPaths(const platform::Platform& platform, HandOffPaths& paths) {
    wchar_t localAppData[kPathCapacity] = {};
    if (platform.SHGetFolderPathW(localAppData) < 0) {
        return false;
    }
    // swprintf reports a result that does not fit as negative (C) or as the length it wanted
    // (some runtimes); either way the cut-off text is never used.
    const int written = std::swprintf(paths.dumpDirectory, kPathCapacity, kCrashDumpsFormat,
                                      localAppData, kProductFolder);
    if (written < 0 || static_cast<std::size_t>(written) >= kPathCapacity) {
        return false;
    }

    const std::uint32_t count =
        platform.GetModuleFileNameW(nullptr, paths.dumpToolPath, kPathCapacity);
    if (count == 0 || count >= kPathCapacity) {
        return false;
    }
    wchar_t* const lastBackslash = std::wcsrchr(paths.dumpToolPath, L'\\');
    if (lastBackslash == nullptr) {
        return false;
    }
    wchar_t* const fileName = lastBackslash + 1;
    const auto room = static_cast<std::size_t>(paths.dumpToolPath + kPathCapacity - fileName);
    return CopyBounded(fileName, room, kDumpToolName);
}

void EndUncaughtException() {
    g_platform->RaiseUnhandledException(kUncaughtCppExceptionCode);
}

void PrepareCrashHandOff(const platform::Platform& platform) {
    HandOffPaths paths;
    if (!BuildHandOffPaths(platform, paths)) {
        return;
    }
    g_paths = paths;
    g_platform = &platform;
    platform.SetUnhandledExceptionFilter(&CrashFilter);
    // GCC's runtime ends an uncaught C++ exception in std::terminate, not in the top-level filter;
    // send it there so that it is handed off like any other crash.
    std::set_terminate(&EndUncaughtException);
    // Every module built on this C runtime (msvcrt.dll: the launcher and a MinGW-built engine)
    // shares its signal handlers, so an engine's abort() comes here too.
    g_signal = &std::signal;
    std::signal(SIGABRT, &EndAbort);
}

}  // namespace crash
