#include "crash/crash_handoff.h"

#include <cinttypes>
#include <cwchar>
#include <exception>

namespace crash {

namespace {

constexpr wchar_t kCrashDumpsFormat[] = L"%ls\\%ls\\CrashDumps";

// The address field is zero-padded to the width of a pointer; the width is passed as an argument
// so that one format serves 32-bit and 64-bit builds alike.
constexpr wchar_t kCommandLineFormat[] =
    L". -p 0x%x -c 0x%x 0x%0*" PRIXPTR L" -e 0x%" PRIxPTR L" -D brivok -d \"%ls\" ";

// Process-wide hand-off state. PrepareCrashHandOff writes it once, during static initialisation
// and before it installs the filter; from then on it is only read, by any thread that crashes,
// possibly by several at once, so it needs no lock. Constant-initialised, so it is valid before
// any dynamic initialiser runs.
constinit const platform::Platform* g_platform = nullptr;
constinit HandOffPaths g_paths{};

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

void FormatDumpToolCommandLine(wchar_t (&commandLine)[kCommandLineCapacity],
                               std::uint32_t processId, std::uint32_t threadId,
                               const platform::ExceptionPointers* exceptionPointers,
                               platform::Handle completionEvent, const wchar_t* dumpDirectory) {
    constexpr int kAddressDigits = static_cast<int>(sizeof(std::uintptr_t) * 2);
    std::swprintf(commandLine, kCommandLineCapacity, kCommandLineFormat, processId, threadId,
                  kAddressDigits, reinterpret_cast<std::uintptr_t>(exceptionPointers),
                  reinterpret_cast<std::uintptr_t>(completionEvent), dumpDirectory);
}

namespace {

// Below this much stack the hand-off moves to a fresh thread: its command line takes 8.7 KB of
// stack (17 KB where wchar_t is 4 bytes) and process creation beneath it a good deal more.
//
// The filter's own budget on the way to that thread, measured with GCC's -fstack-usage: CrashFilter,
// HandOffCrash and the deeper of RemainingStack and RunOnFreshThread take 144 bytes on i686 and
// 216 on x86_64, well under 256 bytes; below them lie only kernel32's VirtualQuery, CreateThread
// and WaitForSingleObject. HandOff, with the 8.7 KB buffer, is never entered on the short stack.
constexpr std::size_t kHandOffStackNeed = 64 * 1024;
// EXCEPTION_STACK_OVERFLOW: whatever the measurement says, the guard page is gone.
constexpr std::uint32_t kStackOverflow = 0xC00000FD;

struct HandOffRequest {
    const platform::Platform* platform;
    const HandOffPaths* paths;
    platform::ExceptionPointers* exceptionPointers;
    std::uint32_t crashingThreadId;
};

// Kept out of line so that its large frame is only ever touched on a stack that has room for it.
[[gnu::noinline]] void HandOff(const HandOffRequest& request) {
    const platform::Platform& platform = *request.platform;
    const platform::Handle completionEvent = platform.CreateEventW();
    if (completionEvent == nullptr) {
        return;
    }

    // On the stack: the heap may be what is broken.
    wchar_t commandLine[kCommandLineCapacity];
    FormatDumpToolCommandLine(commandLine, platform.GetCurrentProcessId(), request.crashingThreadId,
                              request.exceptionPointers, completionEvent,
                              request.paths->dumpDirectory);

    platform::ProcessHandles tool;
    if (platform.CreateProcessW(request.paths->dumpToolPath, commandLine, tool)) {
        platform.CloseHandle(tool.thread);
        // Whichever comes first: the tool is done with this process, or it has exited. A
        // time-out or a failed wait ends the hand-off the same way.
        platform.WaitForMultipleObjects(tool.process, completionEvent, kDumpToolWaitMs);
        platform.CloseHandle(tool.process);
    }
    platform.CloseHandle(completionEvent);
}

void HandOffOnFreshThread(void* request) {
    HandOff(*static_cast<const HandOffRequest*>(request));
}

}  // namespace

long HandOffCrash(const platform::Platform& platform, const HandOffPaths& paths,
                  platform::ExceptionPointers* exceptionPointers) {
    HandOffRequest request{&platform, &paths, exceptionPointers, platform.GetCurrentThreadId()};
    // After a stack overflow only a few kilobytes of this thread's stack are left: the hand-off
    // then runs on a thread of its own, which still names this thread as the crashing one. Should
    // no thread start, trying here is all that is left.
    if ((platform.ExceptionCodeOf(exceptionPointers) == kStackOverflow ||
         platform.RemainingStack() < kHandOffStackNeed) &&
        platform.RunOnFreshThread(&HandOffOnFreshThread, &request)) {
        return kContinueSearch;
    }
    HandOff(request);
    return kContinueSearch;
}

long PLATFORM_WINAPI CrashFilter(platform::ExceptionPointers* exceptionPointers) {
    return HandOffCrash(*g_platform, g_paths, exceptionPointers);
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
}

}  // namespace crash
