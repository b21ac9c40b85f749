/*
 * Answers each platform operation from the script fields and notes the call and its arguments for
 * the test to read later. Every operation goes through Record first, so the call order is complete
 * even when the scripted answer is a failure. The interface is const, so whatever a call changes
 * is mutable. Operations that would end the process throw FakeProcessEnded instead, which lets the
 * test go on.
 */
#include "platform/fake_platform.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace platform {

namespace {

void CopyTerminated(std::array<wchar_t, 4356>& target, const wchar_t* text) {
    // Text beyond 4355 characters is cut so that the terminator has a place. Characters after it
    // may be left from an earlier, longer text, so readers must stop there.
    const std::size_t length = std::min(std::wcslen(text), target.size() - 1);
    std::wmemcpy(target.data(), text, length);
    target[length] = L'\0';
}

}  // namespace

void FakePlatform::Record(Call call) const {
    // A full record throws instead of dropping the call, which would make Calls and CountOf wrong
    // without a sign.
    if (callCount_ == calls_.size()) {
        throw std::logic_error("FakePlatform: more calls than it can record");
    }
    calls_[callCount_++] = call;
}

std::vector<Call> FakePlatform::Calls() const {
    return {calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(callCount_)};
}

std::size_t FakePlatform::CountOf(Call call) const {
    // Only the filled part is searched: unused slots hold the enum's zero value, which is
    // GetModuleHandleW, and would be counted as calls to it.
    return static_cast<std::size_t>(
        std::count(calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(callCount_), call));
}

ModuleHandle FakePlatform::GetModuleHandleW() const {
    Record(Call::GetModuleHandleW);
    return executableModule;
}

std::uint32_t FakePlatform::GetModuleFileNameW(ModuleHandle module, wchar_t* buffer,
                                               std::uint32_t capacity) const {
    Record(Call::GetModuleFileNameW);
    // Queries beyond the fixed slots are still counted, just not stored.
    if (moduleFileNameQueries < moduleFileNameCapacities.size()) {
        moduleFileNameCapacities[moduleFileNameQueries] = capacity;
        moduleFileNameModules[moduleFileNameQueries] = module;
    }
    ++moduleFileNameQueries;
    if (moduleFileNameFails) {
        lastError_ = 126;
        return 0;
    }
    // Strictly less, because the terminator needs a place too: 259 characters fit a capacity of
    // 260, but 260 do not.
    if (executablePath.size() < capacity) {
        std::wmemcpy(buffer, executablePath.c_str(), executablePath.size() + 1);
        return static_cast<std::uint32_t>(executablePath.size());
    }
    if (truncateWithoutTerminator) {
        std::wmemcpy(buffer, executablePath.c_str(), capacity);
    } else {
        // With 260 characters and a capacity of 260, this branch keeps 259 and a terminator and
        // the other keeps all 260. Both return 260, so the count alone reveals the cut. The
        // capacity must be at least 1.
        std::wmemcpy(buffer, executablePath.c_str(), capacity - 1);
        buffer[capacity - 1] = L'\0';
    }
    lastError_ = 122;  // ERROR_INSUFFICIENT_BUFFER
    return capacity;
}

ModuleHandle FakePlatform::LoadLibraryW(const wchar_t* path) const {
    Record(Call::LoadLibraryW);
    // Noted before the failure check, so a failed load shows its path as well. This is a string
    // and may allocate.
    loadedPath = path;
    if (loadError != 0) {
        lastError_ = loadError;
        return nullptr;
    }
    return loadedModule;
}

std::uint32_t FakePlatform::GetLastError() const {
    Record(Call::GetLastError);
    // SetErrorMode here leaves this value alone, so a GetLastError made too late shows only in the
    // recorded call order.
    return lastError_;
}

std::uint32_t FakePlatform::SetErrorMode(std::uint32_t mode) const {
    Record(Call::SetErrorMode);
    if (errorModesSetCount < errorModesSet.size()) {
        errorModesSet[errorModesSetCount] = mode;
    }
    ++errorModesSetCount;
    const std::uint32_t previous = errorMode;
    errorMode = mode;
    return previous;
}

ProcAddress FakePlatform::GetProcAddress(ModuleHandle module, const char* name) const {
    Record(Call::GetProcAddress);
    procModule = module;
    procName = name;
    // The name is noted but not compared: whatever is asked for gets the same entry.
    return engineEntry;
}

long FakePlatform::SHGetFolderPathW(wchar_t (&path)[260]) const {
    Record(Call::SHGetFolderPathW);
    if (folderResult < 0) {
        return folderResult;
    }
    if (localAppData.size() >= 260) {
        throw std::logic_error("FakePlatform: the system never returns a folder this long");
    }
    std::wmemcpy(path, localAppData.c_str(), localAppData.size() + 1);
    return folderResult;
}

void FakePlatform::SetUnhandledExceptionFilter(TopLevelExceptionFilter filter) const {
    Record(Call::SetUnhandledExceptionFilter);
    installedFilter = filter;
}

Handle FakePlatform::CreateEventW() const {
    Record(Call::CreateEventW);
    return event;
}

std::uint32_t FakePlatform::GetCurrentProcessId() const {
    Record(Call::GetCurrentProcessId);
    return processId;
}

std::uint32_t FakePlatform::GetCurrentThreadId() const {
    Record(Call::GetCurrentThreadId);
    return threadId;
}

bool FakePlatform::CreateProcessW(const wchar_t* name, wchar_t* line,
                                  ProcessHandles& started) const {
    Record(Call::CreateProcessW);
    CopyTerminated(applicationName, name);
    CopyTerminated(commandLine, line);
    // Both texts are already copied here, so a refused start can be examined too; the caller's
    // handles stay untouched.
    if (!processStarts) {
        return false;
    }
    started = tool;
    return true;
}

std::uint32_t FakePlatform::WaitForMultipleObjects(Handle first, Handle second,
                                                   std::uint32_t timeoutMs) const {
    Record(Call::WaitForMultipleObjects);
    waitedOn = {first, second};
    waitTimeoutMs = timeoutMs;
    // Runs after the arguments are noted and before the result is read, so the callback may still
    // change waitResult. Calls it makes on this fake are recorded after the wait.
    if (duringWait != nullptr) {
        duringWait(duringWaitContext);
    }
    return waitResult;
}

void FakePlatform::CloseHandle(Handle handle) const {
    Record(Call::CloseHandle);
    if (closedCount < closed.size()) {
        closed[closedCount] = handle;
    }
    ++closedCount;
}

std::uint32_t FakePlatform::ExceptionCodeOf(const ExceptionPointers*) const {
    Record(Call::ExceptionCodeOf);
    // The pointer is not followed, since the scripted raisedException is only a number made into
    // an address.
    return exceptionCode;
}

std::size_t FakePlatform::RemainingStack() const {
    Record(Call::RemainingStack);
    return remainingStack;
}

bool FakePlatform::RunOnFreshStack(void (*work)(void* context), void* context) const {
    Record(Call::RunOnFreshStack);
    if (!freshStackAvailable) {
        return false;
    }
    // Runs on the caller's own stack, so an exception from the work, FakeProcessEnded included,
    // passes straight through to the test.
    work(context);
    return true;
}

void FakePlatform::Sleep(std::uint32_t milliseconds) const {
    Record(Call::Sleep);
    sleptMs = milliseconds;
}

void FakePlatform::TerminateProcess(std::uint32_t code) const {
    Record(Call::TerminateProcess);
    // Throwing keeps the noreturn promise. The type does not derive from std::exception, so a
    // handler for that does not swallow it.
    throw FakeProcessEnded{code};
}

void FakePlatform::RaiseUnhandledException(std::uint32_t code) const {
    Record(Call::RaiseUnhandledException);
    if (raiseRunsFilter && installedFilter != nullptr) {
        // The filter's return value is ignored. If the filter ends the process itself, its
        // exception leaves from here and carries its own code.
        installedFilter(raisedException);
    }
    throw FakeProcessEnded{code};
}

}  // namespace platform
