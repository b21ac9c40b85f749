#include "tests/windows/process_runner.h"

#include "platform/windows_api.h"

#include <shlobj.h>

#include <cstdio>
#include <stdexcept>

namespace wintest {

namespace {

[[noreturn]] void Fail(const char* what) {
    char message[160];
    std::snprintf(message, sizeof message, "%s failed: error %lu", what, ::GetLastError());
    throw std::runtime_error(message);
}

}  // namespace

std::wstring BinDirectory() {
    std::wstring path(32768, L'\0');
    const DWORD count = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (count == 0 || count == path.size()) {
        Fail("GetModuleFileNameW");
    }
    path.resize(count);
    return path.substr(0, path.rfind(L'\\'));
}

std::wstring MakeTestDirectory(const std::wstring& label) {
    static unsigned counter = 0;
    wchar_t temp[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, temp) == 0) {
        Fail("GetTempPathW");
    }
    // Process ids come round again from one run to the next: only a directory made here is new.
    for (;;) {
        const std::wstring path = std::wstring(temp) + L"vek-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++counter) + L"-" + label;
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            return path;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            Fail("CreateDirectoryW");
        }
    }
}

void CreateDirectories(const std::wstring& path) {
    for (std::size_t at = path.find(L'\\', 3); ; at = path.find(L'\\', at + 1)) {
        const std::wstring part = path.substr(0, at);
        if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            Fail("CreateDirectoryW");
        }
        if (at == std::wstring::npos) {
            return;
        }
    }
}

void CopyBuilt(const std::wstring& name, const std::wstring& target) {
    const std::wstring source = BinDirectory() + L"\\" + name;
    if (!::CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        Fail("CopyFileW");
    }
}

std::set<std::wstring> FileNames(const std::wstring& directory, const std::wstring& pattern) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((directory + L"\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.insert(name);
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

std::vector<std::wstring> NewFileNames(const std::wstring& directory, const std::wstring& pattern,
                                       const std::set<std::wstring>& before) {
    std::vector<std::wstring> added;
    for (const std::wstring& name : FileNames(directory, pattern)) {
        if (before.count(name) == 0) {
            added.push_back(name);
        }
    }
    return added;
}

std::wstring CrashDumpDirectory() {
    wchar_t localAppData[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  localAppData))) {
        return L"";
    }
    return std::wstring(localAppData) + L"\\Quorsa\\Tiv\\CrashDumps";
}

void WriteTextFile(const std::wstring& path, const std::string& text) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail("CreateFileW");
    }
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok) {
        Fail("WriteFile");
    }
}

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            quoted.append(backslashes * 2, L'\\');  // they stand before the closing quote
            break;
        }
        if (*it == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted += *it;
    }
    return quoted + L"\"";
}

namespace {

constexpr DWORD kWatchdogMs = 120000;

struct Watchdog {
    HANDLE process;
    bool fired;
};

DWORD WINAPI WatchProcess(void* parameter) {
    auto* watchdog = static_cast<Watchdog*>(parameter);
    if (::WaitForSingleObject(watchdog->process, kWatchdogMs) == WAIT_TIMEOUT) {
        watchdog->fired = true;
        ::TerminateProcess(watchdog->process, 1);
        ::WaitForSingleObject(watchdog->process, kWatchdogMs);
    }
    return 0;
}

}  // namespace

Finished Start(const std::wstring& program, const std::wstring& argument0,
             const std::vector<std::wstring>& arguments, const std::wstring& currentDirectory) {
    std::wstring commandLine = QuoteArgument(argument0);
    for (const std::wstring& argument : arguments) {
        commandLine += L" " + QuoteArgument(argument);
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        Fail("CreatePipe");
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(
        program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
        currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &startup, &process);
    ::CloseHandle(writeEnd);
    ::CloseHandle(nul);
    if (!started) {
        ::CloseHandle(readEnd);
        Fail("CreateProcessW");
    }
    ::CloseHandle(process.hThread);

    Finished finished{};
    finished.processId = process.dwProcessId;
    // The watchdog ends a program that hangs, a crash that never ends above all, so that the test
    // fails on its own rather than waiting for the test run's limit.
    Watchdog watchdog{process.hProcess, false};
    const HANDLE watchdogThread = ::CreateThread(nullptr, 0, WatchProcess, &watchdog, 0, nullptr);
    if (watchdogThread == nullptr) {
        ::TerminateProcess(process.hProcess, 1);
        Fail("CreateThread");
    }
    char chunk[4096];
    DWORD read = 0;
    while (::ReadFile(readEnd, chunk, sizeof chunk, &read, nullptr) && read != 0) {
        finished.output.append(chunk, read);
    }
    ::CloseHandle(readEnd);
    // Bounded: the watchdog returns once the program has ended, by itself or ended by it.
    ::WaitForSingleObject(watchdogThread, INFINITE);
    ::CloseHandle(watchdogThread);
    finished.timedOut = watchdog.fired;
    DWORD exitCode = 0;
    const BOOL queried = ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hProcess);
    if (!queried) {
        Fail("GetExitCodeProcess");  // else the 0 it leaves would read as a success
    }
    finished.exitCode = exitCode;
    return finished;
}

Finished Start(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    return Start(program, program, arguments);
}

bool IsCode(std::uint32_t actual, std::uint32_t expected) {
    constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
    constexpr std::uint32_t kProcessorFaults[] = {
        0xC0000005,  // access violation
        0xC00000FD,  // stack overflow
        0xC0000094,  // integer division by zero
        0xC0000096,  // privileged instruction
    };
    if (actual == expected) {
        return true;
    }
    if (sizeof(void*) != 4 || actual != kIllegalInstruction) {
        return false;
    }
    for (const std::uint32_t fault : kProcessorFaults) {
        if (expected == fault) {
            return true;
        }
    }
    return false;
}

std::string HexUnits(const std::wstring& text) {
    std::string hex;
    for (const wchar_t unit : text) {
        char digits[8];
        std::snprintf(digits, sizeof digits, hex.empty() ? "%04x" : " %04x",
                      static_cast<unsigned>(unit));
        hex += digits;
    }
    return hex;
}

}  // namespace wintest
