// A scripted stand-in for the Windows operations, for tests on any host. Tests set the public
// script fields, run the logic, then read what was called, in order, and with what.
//
// Recording allocates nothing, so a test can prove that the code under test allocates nothing of
// its own: every record goes into fixed arrays.
#pragma once

#include "platform/platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class Call {
    GetModuleHandleW,
    GetModuleFileNameW,
    LoadLibraryW,
    GetLastError,
    GetProcAddress,
    SHGetFolderPathW,
    SetUnhandledExceptionFilter,
    CreateEventW,
    GetCurrentProcessId,
    GetCurrentThreadId,
    CreateProcessW,
    WaitForMultipleObjects,
    CloseHandle,
    ExceptionCodeOf,
    RemainingStack,
    RunOnFreshStack,
    SetErrorMode,
    Sleep,
    TerminateProcess,
    RaiseUnhandledException,
};

// What the fake's TerminateProcess and RaiseUnhandledException throw in place of ending the
// process.
struct FakeProcessEnded {
    std::uint32_t code;
};

class FakePlatform final : public Platform {
public:
    // --- Script ---
    ModuleHandle executableModule = reinterpret_cast<ModuleHandle>(0x400000);
    std::wstring executablePath = L"C:\\Apps\\Tool\\start.exe";
    bool moduleFileNameFails = false;
    // A cut-off answer keeps a terminator in the last place (Vista and later) unless this is set,
    // in which case it fills the whole buffer with path characters (XP).
    bool truncateWithoutTerminator = false;

    ModuleHandle loadedModule = reinterpret_cast<ModuleHandle>(0x10000000);
    mutable std::uint32_t errorMode = 0;  // the process's error mode; SetErrorMode replaces it
    std::uint32_t loadError = 0;  // non-zero: LoadLibraryW fails and leaves this error
    ProcAddress engineEntry = nullptr;

    std::wstring localAppData = L"C:\\Users\\u\\AppData\\Local";
    long folderResult = 0;  // negative: SHGetFolderPathW fails

    Handle event = reinterpret_cast<Handle>(0x1cc);  // null: CreateEventW fails
    std::uint32_t processId = 500;
    std::uint32_t threadId = 10;
    bool processStarts = true;
    ProcessHandles tool{reinterpret_cast<Handle>(0x2a0), reinterpret_cast<Handle>(0x2a4)};
    std::uint32_t waitResult = 0;  // WAIT_OBJECT_0
    std::uint32_t exceptionCode = 0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
    std::size_t remainingStack = 1024 * 1024;
    bool freshStackAvailable = true;
    // Runs inside WaitForMultipleObjects, as other code of the process would while the caller
    // waits: a second crash, say.
    void (*duringWait)(void* context) = nullptr;
    void* duringWaitContext = nullptr;
    // Set: RaiseUnhandledException first runs the installed filter with this address, as the
    // system does, and only then ends the process.
    bool raiseRunsFilter = false;
    ExceptionPointers* raisedException = reinterpret_cast<ExceptionPointers*>(0x6ff40);

    // --- Record ---
    std::vector<Call> Calls() const;
    std::size_t CountOf(Call call) const;

    mutable std::array<std::uint32_t, 16> moduleFileNameCapacities{};
    mutable std::size_t moduleFileNameQueries = 0;
    mutable std::array<ModuleHandle, 16> moduleFileNameModules{};
    mutable std::array<std::uint32_t, 4> errorModesSet{};
    mutable std::size_t errorModesSetCount = 0;
    mutable std::wstring loadedPath;
    mutable std::string procName;
    mutable ModuleHandle procModule = nullptr;
    mutable TopLevelExceptionFilter installedFilter = nullptr;
    mutable std::array<wchar_t, 4356> applicationName{};
    mutable std::array<wchar_t, 4356> commandLine{};
    mutable std::array<Handle, 2> waitedOn{};
    mutable std::uint32_t waitTimeoutMs = 0;
    mutable std::uint32_t sleptMs = 0;  // the last Sleep's length
    mutable std::array<Handle, 8> closed{};
    mutable std::size_t closedCount = 0;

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

private:
    void Record(Call call) const;

    mutable std::array<Call, 1024> calls_{};
    mutable std::size_t callCount_ = 0;
    mutable std::uint32_t lastError_ = 0;
};

}  // namespace platform
