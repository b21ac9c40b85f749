// The real platform: each operation is the Windows call of the same name.
#pragma once

#include "platform/platform.h"

namespace platform {

class WindowsPlatform final : public Platform {
public:
    constexpr WindowsPlatform() = default;

    ModuleHandle GetModuleHandleW() const override;
    std::uint32_t GetModuleFileNameW(ModuleHandle module, wchar_t* buffer,
                                     std::uint32_t capacity) const override;
    ModuleHandle LoadLibraryW(const wchar_t* path) const override;
    std::uint32_t GetLastError() const override;
    std::uint32_t SetErrorMode(std::uint32_t mode) const override;
    ProcAddress GetProcAddress(ModuleHandle module, const char* name) const override;
    long SHGetFolderPathW(wchar_t (&path)[260]) const override;
    void SetUnhandledExceptionFilter(TopLevelExceptionFilter filter) const override;
    Handle CreateEventW() const override;
    std::uint32_t GetCurrentProcessId() const override;
    std::uint32_t GetCurrentThreadId() const override;
    bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine,
                        ProcessHandles& started) const override;
    std::uint32_t WaitForMultipleObjects(Handle first, Handle second,
                                         std::uint32_t timeoutMs) const override;
    void CloseHandle(Handle handle) const override;
    std::uint32_t ExceptionCodeOf(const ExceptionPointers* exceptionPointers) const override;
    std::size_t RemainingStack() const override;
    bool RunOnFreshStack(void (*work)(void* context), void* context) const override;
    void Sleep(std::uint32_t milliseconds) const override;
    [[noreturn]] void TerminateProcess(std::uint32_t code) const override;
    [[noreturn]] void RaiseUnhandledException(std::uint32_t code) const override;
};

// The process's one instance. It is constant-initialised (it holds no data), so static
// initialisers may use it before any dynamic initialisation has run.
inline constexpr WindowsPlatform kWindowsPlatform{};

}  // namespace platform
