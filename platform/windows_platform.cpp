#include "platform/windows_platform.h"

#include "platform/windows_api.h"

#include <shlobj.h>

namespace platform {

ModuleHandle WindowsPlatform::GetModuleHandleW() const {
    return ::GetModuleHandleW(nullptr);
}

std::uint32_t WindowsPlatform::GetModuleFileNameW(ModuleHandle module, wchar_t* buffer,
                                                  std::uint32_t capacity) const {
    return ::GetModuleFileNameW(static_cast<HMODULE>(module), buffer, capacity);
}

ModuleHandle WindowsPlatform::LoadLibraryW(const wchar_t* path) const {
    return ::LoadLibraryW(path);
}

std::uint32_t WindowsPlatform::GetLastError() const {
    return ::GetLastError();
}

std::uint32_t WindowsPlatform::SetErrorMode(std::uint32_t mode) const {
    return ::SetErrorMode(mode);
}

ProcAddress WindowsPlatform::GetProcAddress(ModuleHandle module, const char* name) const {
    // FARPROC and ProcAddress are both plain function pointers; the caller casts to the real type.
    return reinterpret_cast<ProcAddress>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

long WindowsPlatform::SHGetFolderPathW(wchar_t (&path)[260]) const {
    return ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
}

void WindowsPlatform::SetUnhandledExceptionFilter(TopLevelExceptionFilter filter) const {
    ::SetUnhandledExceptionFilter(filter);
}

Handle WindowsPlatform::CreateEventW() const {
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

std::uint32_t WindowsPlatform::GetCurrentProcessId() const {
    return ::GetCurrentProcessId();
}

std::uint32_t WindowsPlatform::GetCurrentThreadId() const {
    return ::GetCurrentThreadId();
}

bool WindowsPlatform::CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine,
                                     ProcessHandles& started) const {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this, Windows hands a console child started without inheritance duplicates of the
    // parent's standard handles anyway: a redirected launcher's output pipe would then stay open
    // in the tool, and whoever reads it would wait for the tool rather than for the launcher.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(applicationName, commandLine, nullptr, nullptr, FALSE,
                          BELOW_NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    started.process = process.hProcess;
    started.thread = process.hThread;
    return true;
}

std::uint32_t WindowsPlatform::WaitForMultipleObjects(Handle first, Handle second,
                                                      std::uint32_t timeoutMs) const {
    const HANDLE handles[2] = {first, second};
    return ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
}

void WindowsPlatform::CloseHandle(Handle handle) const {
    ::CloseHandle(handle);
}

std::uint32_t WindowsPlatform::ExceptionCodeOf(const ExceptionPointers* exceptionPointers) const {
    return exceptionPointers->ExceptionRecord->ExceptionCode;
}

std::size_t WindowsPlatform::RemainingStack() const {
    // A thread's stack is one reservation; the region that holds a local starts at its bottom.
    // (GetCurrentThreadStackLimits would say the same, but only from Windows 8 on.)
    const char here = 0;
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(&here, &region, sizeof region) == 0) {
        return 0;
    }
    return static_cast<std::size_t>(&here - static_cast<const char*>(region.AllocationBase));
}

namespace {

struct FiberWork {
    void (*work)(void*);
    void* context;
    void* returnTo;  // the fiber that switched here
};

VOID WINAPI RunFiberWork(void* parameter) {
    const auto* request = static_cast<const FiberWork*>(parameter);
    request->work(request->context);
    // A fiber's routine must never return: that would end the thread.
    ::SwitchToFiber(request->returnTo);
}

// A thread that is no fiber holds null in its fiber slot, or 0x1E00 on older Windows, where the
// slot doubles as a version number. IsThreadAFiber would say it directly, but only from Vista on.
void* CurrentFiberSlot() {
    // GCC 12 takes GetCurrentFiber's segment-relative read for a read of the absolute address 0x20.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return ::GetCurrentFiber();
#pragma GCC diagnostic pop
}

bool IsThreadAFiber() {
    void* const fiber = CurrentFiberSlot();
    return fiber != nullptr && fiber != reinterpret_cast<void*>(0x1E00);
}

// Room for the crash hand-off and the process creation beneath it, with a wide margin; committed
// up front, so that the hand-off never depends on the stack growing.
constexpr SIZE_T kFreshStackCommit = 128 * 1024;
constexpr SIZE_T kFreshStackReserve = 256 * 1024;

}  // namespace

bool WindowsPlatform::RunOnFreshStack(void (*work)(void* context), void* context) const {
    // A fiber switches the stack and the thread's stack limits together, on the same thread: no
    // thread to start, so no loader lock to wait for and no module's thread notifications to run.
    const bool wasFiber = IsThreadAFiber();
    void* const current = wasFiber ? CurrentFiberSlot() : ::ConvertThreadToFiber(nullptr);
    if (current == nullptr) {
        return false;
    }
    FiberWork request{work, context, current};
    void* const fiber =
        ::CreateFiberEx(kFreshStackCommit, kFreshStackReserve, 0, RunFiberWork, &request);
    if (fiber != nullptr) {
        ::SwitchToFiber(fiber);
        ::DeleteFiber(fiber);
    }
    if (!wasFiber) {
        ::ConvertFiberToThread();
    }
    return fiber != nullptr;
}

void WindowsPlatform::Sleep(std::uint32_t milliseconds) const { ::Sleep(milliseconds); }

void WindowsPlatform::TerminateProcess(std::uint32_t code) const {
    ::TerminateProcess(::GetCurrentProcess(), code);
    // TerminateProcess does not return for the calling process.
    __builtin_unreachable();
}

void WindowsPlatform::RaiseUnhandledException(std::uint32_t code) const {
    // RaiseException would walk the stack again, through frames of the runtime that is ending the
    // process, and under GCC's SEH unwinder such a second dispatch can loop. Handing a record
    // straight to UnhandledExceptionFilter is what the system does with an exception that no frame
    // handled: the top-level filter runs, then the system's own reporting.
    CONTEXT context{};
    ::RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#if defined(_WIN64)
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#else
    record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
#endif
    EXCEPTION_POINTERS pointers{&record, &context};
    ::UnhandledExceptionFilter(&pointers);
    TerminateProcess(code);
}

}  // namespace platform
