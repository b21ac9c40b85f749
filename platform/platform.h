// The Windows operations that the launcher and the crash hand-off use, behind one narrow
// interface. The logic in launcher/ and crash/ sees only this header, so it builds and runs on
// any host against a fake; only windows_platform.cpp includes <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>

// The system's exception record pair. Only its address passes through this interface; the crash
// hand-off hands it on to the dump tool without looking inside.
struct _EXCEPTION_POINTERS;

#if defined(_WIN32) && !defined(_WIN64)
#define PLATFORM_WINAPI __stdcall
#define PLATFORM_CDECL __cdecl
#else
#define PLATFORM_WINAPI
#define PLATFORM_CDECL
#endif

namespace platform {

using ModuleHandle = void*;  // HMODULE; null means none
using Handle = void*;        // HANDLE of a kernel object; null means none
using ProcAddress = void (*)();  // FARPROC; the caller casts it to the export's real type
using ExceptionPointers = ::_EXCEPTION_POINTERS;
// LPTOP_LEVEL_EXCEPTION_FILTER; returns EXCEPTION_CONTINUE_SEARCH (0) and friends.
using TopLevelExceptionFilter = long(PLATFORM_WINAPI*)(ExceptionPointers*);

// The handles of a process started by CreateProcessW; the caller closes both.
struct ProcessHandles {
    Handle process = nullptr;
    Handle thread = nullptr;
};

// Every operation is const and keeps no state of its own in the real implementation, so one
// constant-initialised object can serve a static initialiser and, at crash time, any thread.
class Platform {
public:
    // The executable's own module: GetModuleHandleW(nullptr).
    virtual ModuleHandle GetModuleHandleW() const = 0;

    // Writes the full path of `module` (null: the executable) into `buffer`, which holds
    // `capacity` characters. Returns the count written without the terminator: 0 on failure,
    // `capacity` when the path was cut off (the buffer may then lack a terminator, as on XP).
    virtual std::uint32_t GetModuleFileNameW(ModuleHandle module, wchar_t* buffer,
                                             std::uint32_t capacity) const = 0;

    // Loads and initialises exactly the file at the full path `path`. Null on failure, with the
    // reason left for GetLastError.
    virtual ModuleHandle LoadLibraryW(const wchar_t* path) const = 0;

    // The calling thread's last error code, as the operation before it left it.
    virtual std::uint32_t GetLastError() const = 0;

    // Sets the process's error mode (SEM_* flags) and returns the one it replaces.
    virtual std::uint32_t SetErrorMode(std::uint32_t mode) const = 0;

    // The address of the export named `name` (narrow, undecorated); null when there is none.
    virtual ProcAddress GetProcAddress(ModuleHandle module, const char* name) const = 0;

    // The current user's local application-data folder (CSIDL_LOCAL_APPDATA, its current
    // location, no token, no window, not created) as a terminated path in `path`, which holds
    // 260 characters. Returns the HRESULT: negative on failure.
    virtual long SHGetFolderPathW(wchar_t (&path)[260]) const = 0;

    // Makes `filter` the process's top-level filter for unhandled exceptions, called on the
    // faulting thread while no debugger is attached. The filter it replaces is dropped.
    virtual void SetUnhandledExceptionFilter(TopLevelExceptionFilter filter) const = 0;

    // A new unnamed, manual-reset, non-signalled event whose handle is not inheritable; null on
    // failure.
    virtual Handle CreateEventW() const = 0;

    virtual std::uint32_t GetCurrentProcessId() const = 0;
    virtual std::uint32_t GetCurrentThreadId() const = 0;

    // Starts `applicationName` with the writable `commandLine` at below-normal priority, with no
    // other creation flag, no inherited handle and no standard handles, with the caller's
    // environment, current directory and console. False on failure.
    virtual bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine,
                                ProcessHandles& started) const = 0;

    // Waits until either handle is signalled or `timeoutMs` has passed. Returns the system's
    // WAIT_* result.
    virtual std::uint32_t WaitForMultipleObjects(Handle first, Handle second,
                                                 std::uint32_t timeoutMs) const = 0;

    virtual void CloseHandle(Handle handle) const = 0;

    // The code in the exception record that `exceptionPointers` points to.
    virtual std::uint32_t ExceptionCodeOf(const ExceptionPointers* exceptionPointers) const = 0;

    // Bytes left on the calling thread's stack below the caller's frame, measured from the
    // stack's reserved bottom.
    virtual std::size_t RemainingStack() const = 0;

    // Runs `work(context)` on the calling thread, on a stack of its own made now, and returns once
    // it is done. Needs no loader lock and runs no other module's code, so it is safe in a crash
    // on any thread, a thread that is already a fiber included. False, without running `work`,
    // when no such stack can be had.
    virtual bool RunOnFreshStack(void (*work)(void* context), void* context) const = 0;

    // Suspends the calling thread for `milliseconds`.
    virtual void Sleep(std::uint32_t milliseconds) const = 0;

    // Ends this process at once with exit code `code`: every thread stops where it is, and no
    // module is told.
    [[noreturn]] virtual void TerminateProcess(std::uint32_t code) const = 0;

    // Hands a synthesised, non-continuable exception with `code` to the system's handling of
    // unhandled exceptions (the top-level filter first) and ends the process with `code`. For
    // failures that the language runtime would otherwise end without raising anything.
    [[noreturn]] virtual void RaiseUnhandledException(std::uint32_t code) const = 0;

protected:
    constexpr Platform() = default;
    ~Platform() = default;
};

}  // namespace platform
