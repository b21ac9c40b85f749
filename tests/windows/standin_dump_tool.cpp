// Stands in for faultkeep.exe in crash tests: records what the crash filter gave it, does what a
// dump tool must do with the crashing process (read the exception record through the address,
// duplicate the completion event), and behaves as the file "standin-mode.txt" beside it says:
//   signal-exit     (default) signal the event, then exit
//   exit-at-once    exit without signalling and without waiting
//   signal-stay     signal the event, then keep running for a minute
//   wait-for-2      wait until two records exist beside it (bounded), then signal and exit
//   after-second-abort  wait until "second-abort.txt" exists beside it (bounded), give the
//                   crashing process a few seconds in which it might end, then signal and exit
// Whatever the mode, it first leaves "started-<own process id>.txt" beside it, holding the priority
// class it was started with. The record goes to "record-<own process id>.txt" beside it, written
// whole or not at all.
#include "platform/windows_api.h"

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring Directory() {
    wchar_t path[MAX_PATH];
    const DWORD count = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, count);
    return directory.substr(0, directory.rfind(L'\\'));
}

std::string Hex(const wchar_t* text) {
    std::string hex;
    for (; *text != L'\0'; ++text) {
        char digits[8];
        std::snprintf(digits, sizeof digits, hex.empty() ? "%04x" : " %04x",
                      static_cast<unsigned>(*text));
        hex += digits;
    }
    return hex;
}

std::string Mode(const std::wstring& directory) {
    char mode[32] = {};
    if (FILE* file = _wfopen((directory + L"\\standin-mode.txt").c_str(), L"r")) {
        std::fscanf(file, "%31s", mode);
        std::fclose(file);
    }
    return mode[0] == '\0' ? "signal-exit" : mode;
}

int CountRecords(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((directory + L"\\record-*.txt").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int count = 0;
    do {
        ++count;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return count;
}

// Returns once the engine's second abort() has happened (or a minute has passed) and then the
// crashing process has ended or had a few seconds to, so that a launcher that lets the second
// abort end the process is caught with the tool still at work.
void AwaitSecondAbort(const std::wstring& directory, DWORD processId) {
    const std::wstring marker = directory + L"\\second-abort.txt";
    for (int waited = 0;
         waited < 1200 && ::GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++waited) {
        ::Sleep(50);
    }
    if (const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processId)) {
        ::WaitForSingleObject(process, 3000);
        ::CloseHandle(process);
    }
}

// Written before anything else, so that even a tool that then exits at once is seen to have run.
void LeaveStartedMarker(const std::wstring& directory) {
    char text[32];
    std::snprintf(text, sizeof text, "priority=%lx\n", ::GetPriorityClass(::GetCurrentProcess()));
    const std::wstring name =
        directory + L"\\started-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    if (FILE* file = _wfopen(name.c_str(), L"wb")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

}  // namespace

int wmain() {
    const std::wstring directory = Directory();
    LeaveStartedMarker(directory);
    const std::string mode = Mode(directory);
    if (mode == "exit-at-once") {
        return 3;
    }

    std::string record = "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
    record += "cmdline=" + Hex(::GetCommandLineW()) + "\n";
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    record += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) {
        record += "arg=" + Hex(argv[i]) + "\n";
    }
    char line[128];
    std::snprintf(line, sizeof line, "stdout=%s\n",
                  ::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr ? "none" : "some");
    record += line;

    HANDLE event = nullptr;
    if (argc == 12) {
        const auto processId = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 16));
        const auto address = static_cast<ULONG_PTR>(std::wcstoull(argv[5], nullptr, 16));
        const auto eventValue = static_cast<ULONG_PTR>(std::wcstoull(argv[7], nullptr, 16));
        if (mode == "after-second-abort") {
            AwaitSecondAbort(directory, processId);
        }
        const HANDLE process = ::OpenProcess(PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, processId);
        EXCEPTION_POINTERS pointers{};
        EXCEPTION_RECORD exception{};
        SIZE_T read = 0;
        if (process != nullptr &&
            ::ReadProcessMemory(process, reinterpret_cast<void*>(address), &pointers,
                                sizeof pointers, &read) &&
            ::ReadProcessMemory(process, pointers.ExceptionRecord, &exception, sizeof exception,
                                &read)) {
            std::snprintf(line, sizeof line, "code=%lx\n", exception.ExceptionCode);
            record += line;
        } else {
            std::snprintf(line, sizeof line, "code=unreadable\nreaderror=%lu\n", ::GetLastError());
            record += line;
        }
        if (process != nullptr &&
            ::DuplicateHandle(process, reinterpret_cast<HANDLE>(eventValue), ::GetCurrentProcess(),
                              &event, EVENT_MODIFY_STATE, FALSE, 0)) {
            record += "event=duplicated\n";
        } else {
            record += "event=failed\n";
        }
    }

    const std::wstring name = directory + L"\\record-" + std::to_wstring(::GetCurrentProcessId());
    if (FILE* file = _wfopen((name + L".tmp").c_str(), L"wb")) {
        std::fwrite(record.data(), 1, record.size(), file);
        std::fclose(file);
        ::MoveFileW((name + L".tmp").c_str(), (name + L".txt").c_str());
    }

    if (mode == "wait-for-2") {
        for (int waited = 0; waited < 600 && CountRecords(directory) < 2; ++waited) {
            ::Sleep(50);
        }
    }
    if (event != nullptr) {
        ::SetEvent(event);
    }
    if (mode == "signal-stay") {
        ::Sleep(60000);
    }
    return 0;
}
