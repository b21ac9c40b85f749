#include "crash/crash_handoff.h"

#include "platform/fake_platform.h"
#include "tests/native/allocation_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

using platform::Call;
using platform::FakePlatform;

platform::ExceptionPointers* Address(std::uintptr_t value) {
    return reinterpret_cast<platform::ExceptionPointers*>(value);
}

platform::Handle HandleOf(std::uintptr_t value) {
    return reinterpret_cast<platform::Handle>(value);
}

// The address field holds every digit of a pointer: 8 on 32-bit builds, 16 on 64-bit ones.
std::wstring AddressField(const std::wstring& digits8) {
    return sizeof(void*) == 4 ? digits8 : L"00000000" + digits8;
}

TEST(BuildHandOffPaths, JoinsTheFolderAndPutsTheToolBesideTheExecutable) {
    struct Case {
        const wchar_t* localAppData;
        const wchar_t* executable;
        const wchar_t* dumpDirectory;
        const wchar_t* dumpToolPath;
    };
    const Case cases[] = {
        {L"C:\\Users\\u\\AppData\\Local", L"D:\\apps\\build.x\\start.exe",
         L"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps", L"D:\\apps\\build.x\\faultkeep.exe"},
        {L"C:\\", L"C:\\launcher", L"C:\\\\Quorsa\\Tiv\\CrashDumps", L"C:\\faultkeep.exe"},
        {L"\\\\srv\\home\\u l\\Local", L"\\\\srv\\apps\\\x4e2d\\launcher.exe",
         L"\\\\srv\\home\\u l\\Local\\Quorsa\\Tiv\\CrashDumps", L"\\\\srv\\apps\\\x4e2d\\faultkeep.exe"},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.localAppData = c.localAppData;
        fake.executablePath = c.executable;
        crash::HandOffPaths paths;
        ASSERT_TRUE(crash::BuildHandOffPaths(fake, paths)) << c.executable;
        EXPECT_STREQ(paths.dumpDirectory, c.dumpDirectory);
        EXPECT_STREQ(paths.dumpToolPath, c.dumpToolPath);
        EXPECT_EQ(fake.Calls(), (std::vector<Call>{Call::SHGetFolderPathW, Call::GetModuleFileNameW}));
        EXPECT_EQ(fake.moduleFileNameModules[0], nullptr) << "the executable of this process";
        EXPECT_EQ(fake.moduleFileNameCapacities[0], 260u);
    }
}

// Each path must fit its 260 characters, terminator included; a path that would not is never
// used cut off: the hand-off is not prepared at all.
TEST(BuildHandOffPaths, FailsRatherThanUseACutOffPath) {
    // The dump directory adds "\Quorsa\Tiv\CrashDumps" (22 characters) to the folder; the tool
    // path adds "faultkeep.exe" (13) to the executable's directory and its backslash.
    struct Case {
        const char* name;
        std::wstring localAppData;
        std::wstring executable;
        bool prepared;
    };
    const Case cases[] = {
        {"dump directory of 259", std::wstring(259 - 22, L'a'), L"C:\\x.exe", true},
        {"dump directory of 260", std::wstring(260 - 22, L'a'), L"C:\\x.exe", false},
        {"tool path of 259", L"C:\\L", L"C:\\" + std::wstring(259 - 13 - 4, L'd') + L"\\x.exe", true},
        {"tool path of 260", L"C:\\L", L"C:\\" + std::wstring(260 - 13 - 4, L'd') + L"\\x.exe", false},
        {"executable path cut off", L"C:\\L", L"C:\\d\\" + std::wstring(300, L'x'), false},
        {"executable path of 259", L"C:\\L", L"C:\\d\\" + std::wstring(254, L'x'), true},
        {"no backslash", L"C:\\L", L"launcher.exe", false},
    };
    for (const Case& c : cases) {
        FakePlatform fake;
        fake.localAppData = c.localAppData;
        fake.executablePath = c.executable;
        crash::HandOffPaths paths;
        EXPECT_EQ(crash::BuildHandOffPaths(fake, paths), c.prepared) << c.name;
    }
    for (const bool withoutTerminator : {false, true}) {
        FakePlatform fake;
        fake.executablePath = L"C:\\" + std::wstring(400, L'd') + L"\\x.exe";
        fake.truncateWithoutTerminator = withoutTerminator;
        crash::HandOffPaths paths;
        EXPECT_FALSE(crash::BuildHandOffPaths(fake, paths));
    }
}

TEST(BuildHandOffPaths, AFailedFolderLookupDoesNotReadTheExecutablesPath) {
    FakePlatform fake;
    fake.folderResult = -2147467259L;  // E_FAIL
    crash::HandOffPaths paths;
    EXPECT_FALSE(crash::BuildHandOffPaths(fake, paths));
    EXPECT_EQ(fake.Calls(), std::vector<Call>{Call::SHGetFolderPathW});
}

TEST(FormatDumpToolCommandLine, WritesEveryFieldInItsOwnNotation) {
    struct Case {
        std::uint32_t processId;
        std::uint32_t threadId;
        std::uintptr_t address;
        std::uintptr_t event;
        const wchar_t* dumpDirectory;
        std::wstring expected;
    };
    const Case cases[] = {
        {500, 10, 0x12f5c0, 460, L"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps",
         L". -p 0x1f4 -c 0xa 0x" + AddressField(L"0012F5C0") +
             L" -e 0x1cc -D brivok -d \"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps\" "},
        {0xbeef, 0xffffffff, 0xabcdef, 0x4, L"C:\\My Dumps\\Quorsa\\Tiv\\CrashDumps",
         L". -p 0xbeef -c 0xffffffff 0x" + AddressField(L"00ABCDEF") +
             L" -e 0x4 -D brivok -d \"C:\\My Dumps\\Quorsa\\Tiv\\CrashDumps\" "},
        {0, 0, 0, 0, L"", L". -p 0x0 -c 0x0 0x" + AddressField(L"00000000") + L" -e 0x0 -D brivok -d \"\" "},
    };
    for (const Case& c : cases) {
        wchar_t commandLine[crash::kCommandLineCapacity];
        crash::FormatDumpToolCommandLine(commandLine, c.processId, c.threadId, Address(c.address),
                                         HandleOf(c.event), c.dumpDirectory);
        EXPECT_EQ(std::wstring(commandLine), c.expected);
    }
}

TEST(FormatDumpToolCommandLine, TheLongestLineFitsItsBuffer) {
    const std::wstring longest(259, L'd');
    wchar_t commandLine[crash::kCommandLineCapacity];
    crash::FormatDumpToolCommandLine(commandLine, 0xffffffff, 0xffffffff, Address(UINTPTR_MAX),
                                     HandleOf(UINTPTR_MAX), longest.c_str());
    const std::wstring line(commandLine);
    EXPECT_EQ(line.substr(line.size() - 262), L"\"" + longest + L"\" ");
}

class HandOffCrashTest : public ::testing::Test {
protected:
    HandOffCrashTest() {
        fake.localAppData = L"C:\\Users\\u\\AppData\\Local";
        fake.executablePath = L"C:\\Program Files\\Tiv\\launcher.exe";
        EXPECT_TRUE(crash::BuildHandOffPaths(fake, paths));
        fake = FakePlatform{};  // forget the preparation's calls
    }

    FakePlatform fake;
    crash::HandOffPaths paths;
};

TEST_F(HandOffCrashTest, StartsTheToolWaitsForItAndClosesEverythingInOrder) {
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x12f5c0)), crash::kContinueSearch);
    EXPECT_EQ(fake.Calls(),
              (std::vector<Call>{Call::GetCurrentThreadId, Call::ExceptionCodeOf,
                                 Call::RemainingStack, Call::CreateEventW,
                                 Call::GetCurrentProcessId, Call::CreateProcessW, Call::CloseHandle,
                                 Call::WaitForMultipleObjects, Call::CloseHandle,
                                 Call::CloseHandle}));
    EXPECT_STREQ(fake.applicationName.data(), L"C:\\Program Files\\Tiv\\faultkeep.exe");
    EXPECT_EQ(std::wstring(fake.commandLine.data()),
              L". -p 0x1f4 -c 0xa 0x" + AddressField(L"0012F5C0") +
                  L" -e 0x1cc -D brivok -d \"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps\" ");
    EXPECT_EQ(fake.waitedOn[0], fake.tool.process);
    EXPECT_EQ(fake.waitedOn[1], fake.event);
    EXPECT_EQ(fake.waitTimeoutMs, 300000u);
    ASSERT_EQ(fake.closedCount, 3u);
    EXPECT_EQ(fake.closed[0], fake.tool.thread);
    EXPECT_EQ(fake.closed[1], fake.tool.process);
    EXPECT_EQ(fake.closed[2], fake.event);
}

TEST_F(HandOffCrashTest, EveryWaitOutcomeEndsTheSameWay) {
    for (const std::uint32_t outcome : {0x0u, 0x1u, 0x102u /* time-out */, 0xffffffffu /* failed */}) {
        FakePlatform run;
        run.waitResult = outcome;
        EXPECT_EQ(crash::HandOffCrash(run, paths, Address(0x1000)), crash::kContinueSearch);
        ASSERT_EQ(run.closedCount, 3u) << outcome;
        EXPECT_EQ(run.closed[1], run.tool.process) << outcome;
        EXPECT_EQ(run.closed[2], run.event) << outcome;
    }
}

TEST_F(HandOffCrashTest, WithoutAnEventNothingStartsAndNothingIsClosed) {
    fake.event = nullptr;
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(fake.CountOf(Call::CreateEventW), 1u);
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 0u);
    EXPECT_EQ(fake.closedCount, 0u);
}

// After a stack overflow, or with less stack than the hand-off needs, the same hand-off runs on a
// fresh thread and still names the crashing thread; with enough stack no thread is made.
TEST_F(HandOffCrashTest, MovesToAFreshThreadWhenTheStackIsShort) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::size_t remaining;
        bool freshThread;
    };
    const Case cases[] = {
        {"access violation, plenty of stack", 0xC0000005, 1024 * 1024, false},
        {"access violation, exactly enough", 0xC0000005, 64 * 1024, false},
        {"access violation, just too little", 0xC0000005, 64 * 1024 - 1, true},
        {"stack overflow", 0xC00000FD, 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        FakePlatform run;
        run.exceptionCode = c.code;
        run.remainingStack = c.remaining;
        EXPECT_EQ(crash::HandOffCrash(run, paths, Address(0x12f5c0)), crash::kContinueSearch);
        EXPECT_EQ(run.CountOf(Call::RunOnFreshThread), c.freshThread ? 1u : 0u) << c.name;
        EXPECT_EQ(std::wstring(run.commandLine.data()).find(L" -c 0xa 0x"), 5u + 5u)
            << c.name << ": the crashing thread, not the one doing the work";
        EXPECT_EQ(run.closedCount, 3u) << c.name;
    }
}

TEST_F(HandOffCrashTest, WithoutAFreshThreadTheHandOffIsTriedInPlace) {
    fake.exceptionCode = 0xC00000FD;
    fake.threadStarts = false;
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(fake.CountOf(Call::RunOnFreshThread), 1u);
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 1u);
}

TEST_F(HandOffCrashTest, AToolThatCannotStartIsNotWaitedFor) {
    fake.processStarts = false;
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(fake.CountOf(Call::WaitForMultipleObjects), 0u);
    ASSERT_EQ(fake.closedCount, 1u);
    EXPECT_EQ(fake.closed[0], fake.event);
}

// A crashing process's heap may be what is broken: the hand-off must not touch it.
TEST_F(HandOffCrashTest, AllocatesNothing) {
    probe::AllocationCounter counter;
    crash::HandOffCrash(fake, paths, Address(0x12f5c0));
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 1u) << "the whole path ran";
}

class PrepareCrashHandOffTest : public ::testing::Test {
protected:
    void TearDown() override { std::set_terminate(previousTerminate_); }

    FakePlatform fake;

private:
    std::terminate_handler previousTerminate_ = std::get_terminate();
};

TEST_F(PrepareCrashHandOffTest, InstallsTheFilterLastAndRoutesUncaughtExceptionsToIt) {
    fake.executablePath = L"D:\\apps\\build.x\\start.exe";
    crash::PrepareCrashHandOff(fake);
    EXPECT_EQ(fake.Calls(), (std::vector<Call>{Call::SHGetFolderPathW, Call::GetModuleFileNameW,
                                               Call::SetUnhandledExceptionFilter}));
    EXPECT_EQ(fake.installedFilter, &crash::CrashFilter);
    EXPECT_EQ(std::get_terminate(), &crash::EndUncaughtException);

    // The installed filter hands the crash off with the prepared paths and this platform.
    EXPECT_EQ(fake.installedFilter(Address(0x2000)), crash::kContinueSearch);
    EXPECT_STREQ(fake.applicationName.data(), L"D:\\apps\\build.x\\faultkeep.exe");
    EXPECT_NE(std::wstring(fake.commandLine.data())
                  .find(L"-d \"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps\" "),
              std::wstring::npos);

    try {
        crash::EndUncaughtException();
    } catch (const platform::FakeProcessEnded& ended) {
        EXPECT_EQ(ended.code, crash::kUncaughtCppExceptionCode);
    }
    EXPECT_EQ(fake.CountOf(Call::RaiseUnhandledException), 1u);
}

TEST_F(PrepareCrashHandOffTest, AFailedPreparationInstallsNothing) {
    const std::terminate_handler before = std::get_terminate();
    fake.folderResult = -1;
    crash::PrepareCrashHandOff(fake);
    EXPECT_EQ(fake.CountOf(Call::SetUnhandledExceptionFilter), 0u);
    EXPECT_EQ(std::get_terminate(), before);
}

}  // namespace
