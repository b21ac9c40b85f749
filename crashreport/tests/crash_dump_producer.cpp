// Writes the dumps that crash_report_test.py reads: the binaries as they ship (stripped, from
// <build>/stripped), with the sample engine, crash once per case under the real crash hand-off and
// the real faultkeep.exe. Each case's dump, the new one that names the crashed process's id (Wine
// hands out the same ids again in each session), is copied to <bin>\crash-report-dumps\<case>.dmp.
#include "tests/windows/process_runner.h"

#include "platform/windows_api.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

// Under the CPU emulation that runs 32-bit Wine here, a fault arrives as an illegal instruction.
bool IsAccessViolation(std::uint32_t code) {
    return code == 0xC0000005 || (sizeof(void*) == 4 && code == 0xC000001D);
}

// A crashing launcher waits at most five minutes for faultkeep; this waits less, so that a hang
// fails here with a message rather than at CTest's limit.
constexpr DWORD kCrashWaitMs = 120000;

std::wstring DumpDirectory() {
    wchar_t localAppData[MAX_PATH];
    EXPECT_GE(
        ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData),
        0);
    return std::wstring(localAppData) + L"\\Quorsa\\Tiv\\CrashDumps";
}

struct Crash {
    DWORD processId = 0;
    DWORD exitCode = 0;
    bool ended = false;
};

// Runs `program` with `arguments`, its output to NUL, and waits for its end (bounded).
Crash RunToItsEnd(const std::wstring& program, const std::wstring& arguments) {
    std::wstring commandLine = wintest::QuoteArgument(program) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    Crash crash;
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
        return crash;
    }
    ::CloseHandle(process.hThread);
    crash.processId = process.dwProcessId;
    crash.ended = ::WaitForSingleObject(process.hProcess, kCrashWaitMs) == WAIT_OBJECT_0;
    if (!crash.ended) {
        ::TerminateProcess(process.hProcess, 1);
    }
    ::GetExitCodeProcess(process.hProcess, &crash.exitCode);
    ::CloseHandle(process.hProcess);
    return crash;
}

TEST(CrashReportDumps, EachCrashOfTheShippedBinariesLeavesItsDump) {
    const std::wstring stripped = wintest::BinDirectory() + L"\\..\\stripped";
    const std::wstring output = wintest::BinDirectory() + L"\\crash-report-dumps";
    wintest::CreateDirectories(output);
    for (const wchar_t* how : {L"access-violation", L"thread"}) {
        const std::string label(how, how + wcslen(how));
        SCOPED_TRACE(label);
        const std::wstring directory = wintest::MakeTestDirectory(std::wstring(L"report ") + how);
        for (const wchar_t* name : {L"launcher.exe", L"faultkeep.exe", L"dravencore.dll"}) {
            ASSERT_TRUE(::CopyFileW((stripped + L"\\" + name).c_str(),
                                    (directory + L"\\" + name).c_str(), FALSE))
                << "copy of the stripped binary failed: " << ::GetLastError();
        }
        const std::set<std::wstring> before = wintest::FileNames(DumpDirectory(), L"*.dmp");
        const Crash crash =
            RunToItsEnd(directory + L"\\launcher.exe", std::wstring(L"--crash ") + how);
        ASSERT_TRUE(crash.ended) << "the crash did not end within " << kCrashWaitMs << " ms";
        EXPECT_TRUE(IsAccessViolation(crash.exitCode)) << std::hex << crash.exitCode;

        wchar_t pattern[48];
        std::swprintf(pattern, sizeof pattern / sizeof *pattern, L"brivok-*-%lx-*.dmp",
                      static_cast<unsigned long>(crash.processId));
        std::vector<std::wstring> dumps;
        for (const std::wstring& name : wintest::FileNames(DumpDirectory(), pattern)) {
            if (before.count(name) == 0) {
                dumps.push_back(name);
            }
        }
        ASSERT_EQ(dumps.size(), 1u) << "new dumps of process " << crash.processId;
        ASSERT_TRUE(::CopyFileW((DumpDirectory() + L"\\" + dumps[0]).c_str(),
                                (output + L"\\" + how + L".dmp").c_str(), FALSE))
            << ::GetLastError();
    }
}

}  // namespace
