#include "crash/crash_handoff.h"

#include "crash/handoff_state.h"
#include "platform/fake_platform.h"
#include "tests/support/allocation_probe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

namespace {

using platform::Call;
using platform::FakePlatform;

platform::ExceptionPointers* Address(std::uintptr_t value) {
    return reinterpret_cast<platform::ExceptionPointers*>(value);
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
    const std::wstring directory = L"C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv\\CrashDumps";
    const std::wstring tail = L" -D brivok -d \"" + directory + L"\" ";
    struct Case {
        std::uint32_t processId;
        std::uint32_t threadId;
        std::uint64_t address;
        std::uint64_t event;
        unsigned addressDigits;
        std::wstring expected;
    };
    const Case cases[] = {
        {500, 10, 0x12f5c0, 460, 8, L". -p 0x1f4 -c 0xa 0x0012F5C0 -e 0x1cc" + tail},
        {500, 10, 0x12f5c0, 460, 16, L". -p 0x1f4 -c 0xa 0x000000000012F5C0 -e 0x1cc" + tail},
        {0xbeef, 0xabcdef, 0xabcdef, 0x4, 8, L". -p 0xbeef -c 0xabcdef 0x00ABCDEF -e 0x4" + tail},
        {0, 0, 0, 0, 8, L". -p 0x0 -c 0x0 0x00000000 -e 0x0" + tail},
        {0, 0, 0, 0, 16, L". -p 0x0 -c 0x0 0x0000000000000000 -e 0x0" + tail},
        // The widest values of each pointer width.
        {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 8,
         L". -p 0xffffffff -c 0xffffffff 0xFFFFFFFF -e 0xffffffff" + tail},
        {0xffffffff, 0xffffffff, UINT64_MAX, UINT64_MAX, 16,
         L". -p 0xffffffff -c 0xffffffff 0xFFFFFFFFFFFFFFFF -e 0xffffffffffffffff" + tail},
        {0x80000000, 0x10, 0x8000000000000000, 0x1000000000, 16,
         L". -p 0x80000000 -c 0x10 0x8000000000000000 -e 0x1000000000" + tail},
    };
    for (const Case& c : cases) {
        wchar_t commandLine[crash::kCommandLineCapacity];
        crash::FormatDumpToolCommandLine(commandLine, c.processId, c.threadId, c.address, c.event,
                                         c.addressDigits, directory.c_str());
        EXPECT_EQ(std::wstring(commandLine), c.expected);
    }
}

TEST(FormatDumpToolCommandLine, TheLongestLineFitsItsBufferAndNothingIsWrittenPastIt) {
    const std::wstring longest(259, L'd');
    wchar_t commandLine[crash::kCommandLineCapacity];
    crash::FormatDumpToolCommandLine(commandLine, 0xffffffff, 0xffffffff, UINT64_MAX, UINT64_MAX,
                                     crash::kAddressDigits, longest.c_str());
    const std::wstring line(commandLine);
    EXPECT_EQ(line.substr(line.size() - 262), L"\"" + longest + L"\" ");

    // A directory longer than the buffer (never prepared, but the writer must hold its bound).
    struct Guarded {
        wchar_t line[crash::kCommandLineCapacity];
        wchar_t after[4];
    } guarded;
    std::wmemset(guarded.after, L'#', 4);
    const std::wstring tooLong(2 * crash::kCommandLineCapacity, L'x');
    crash::FormatDumpToolCommandLine(guarded.line, 1, 2, 3, 4, 8, tooLong.c_str());
    EXPECT_EQ(std::wcslen(guarded.line), crash::kCommandLineCapacity - 1);
    EXPECT_EQ(std::wstring(guarded.after, 4), L"####");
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
// stack of its own; with enough stack it stays where it is.
TEST_F(HandOffCrashTest, MovesToAFreshStackWhenTheStackIsShort) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::size_t remaining;
        bool freshStack;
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
        EXPECT_EQ(run.CountOf(Call::RunOnFreshStack), c.freshStack ? 1u : 0u) << c.name;
        EXPECT_EQ(run.CountOf(Call::CreateProcessW), 1u) << c.name;
        EXPECT_EQ(run.closedCount, 3u) << c.name;
    }
}

// The spent stack would only overflow again inside the hand-off: without another one, give up.
TEST_F(HandOffCrashTest, WithoutAFreshStackTheHandOffGivesUpAtOnce) {
    fake.exceptionCode = 0xC00000FD;
    fake.freshStackAvailable = false;
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(fake.CountOf(Call::RunOnFreshStack), 1u);
    EXPECT_EQ(fake.CountOf(Call::CreateEventW), 0u);
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 0u);
}

// A crash that happens while the hand-off waits: on the same thread (a fault inside the hand-off)
// or on another one (a second crashing thread), starting from the thread id `crashingThread`.
struct NestedCrash {
    FakePlatform* fake;
    const crash::HandOffPaths* paths;
    std::uint32_t crashingThread;
    int depth = 0;      // how many more nested crashes to raise, one inside the other
    long result = -1;   // what the innermost returned
};

void CrashDuringTheWait(void* context) {
    auto& nested = *static_cast<NestedCrash*>(context);
    if (nested.depth == 0) {
        return;
    }
    --nested.depth;
    const std::uint32_t outer = nested.fake->threadId;
    nested.fake->threadId = nested.crashingThread++;
    nested.result = crash::HandOffCrash(*nested.fake, *nested.paths, Address(0x3000));
    nested.fake->threadId = outer;
}

TEST_F(HandOffCrashTest, ASecondCrashOnTheSameThreadReturnsAtOnce) {
    NestedCrash nested{&fake, &paths, fake.threadId, 1};
    fake.duringWait = &CrashDuringTheWait;
    fake.duringWaitContext = &nested;
    EXPECT_EQ(crash::HandOffCrash(fake, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(nested.result, crash::kContinueSearch);
    EXPECT_EQ(fake.CountOf(Call::CreateEventW), 1u) << "no hand-off within the hand-off";
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 1u);
    EXPECT_EQ(fake.closedCount, 3u);

    // Once done, the thread is free again: a later crash on it is handed off.
    FakePlatform later;
    EXPECT_EQ(crash::HandOffCrash(later, paths, Address(0x1000)), crash::kContinueSearch);
    EXPECT_EQ(later.CountOf(Call::CreateProcessW), 1u);
}

TEST_F(HandOffCrashTest, OtherThreadsCrashingMeanwhileEachStartTheirOwnTool) {
    NestedCrash nested{&fake, &paths, 77, 1};
    fake.duringWait = &CrashDuringTheWait;
    fake.duringWaitContext = &nested;
    crash::HandOffCrash(fake, paths, Address(0x1000));
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 2u);
    EXPECT_NE(std::wstring(fake.commandLine.data()).find(L" -c 0x4d "), std::wstring::npos)
        << "the last tool started names thread 77";
}

// The table of threads in a hand-off has a fixed size: a crash on a thread beyond it is left to
// the system, nothing is written past the table, and every slot is free again afterwards.
TEST_F(HandOffCrashTest, MoreThreadsThanSlotsAreLeftToTheSystem) {
    NestedCrash nested{&fake, &paths, 1000, 70};
    fake.duringWait = &CrashDuringTheWait;
    fake.duringWaitContext = &nested;
    crash::HandOffCrash(fake, paths, Address(0x1000));
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 64u);
    EXPECT_EQ(fake.CountOf(Call::GetCurrentThreadId), 65u) << "the 65th crashing thread gets no slot";

    NestedCrash again{nullptr, &paths, 2000, 63};
    FakePlatform after;
    again.fake = &after;
    after.duringWait = &CrashDuringTheWait;
    after.duringWaitContext = &again;
    crash::HandOffCrash(after, paths, Address(0x1000));
    EXPECT_EQ(after.CountOf(Call::CreateProcessW), 64u) << "every slot was released";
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

using AbortHandler = void (*)(int);

class PrepareCrashHandOffTest : public ::testing::Test {
protected:
    // Each test is a process of its own: no abort has been handed off yet.
    PrepareCrashHandOffTest() { crash::g_abortingThread = 0; }

    void TearDown() override {
        std::set_terminate(previousTerminate_);
        std::signal(SIGABRT, previousAbort_);
    }

    // The SIGABRT handler now installed, left in place.
    static AbortHandler CurrentAbortHandler() {
        const AbortHandler current = std::signal(SIGABRT, SIG_DFL);
        std::signal(SIGABRT, current);
        return current;
    }

    FakePlatform fake;

private:
    std::terminate_handler previousTerminate_ = std::get_terminate();
    AbortHandler previousAbort_ = CurrentAbortHandler();
};

TEST_F(PrepareCrashHandOffTest, InstallsTheFilterLastAndRoutesUncaughtExceptionsAndAbortToIt) {
    fake.executablePath = L"D:\\apps\\build.x\\start.exe";
    crash::PrepareCrashHandOff(fake);
    EXPECT_EQ(fake.Calls(), (std::vector<Call>{Call::SHGetFolderPathW, Call::GetModuleFileNameW,
                                               Call::SetUnhandledExceptionFilter}));
    EXPECT_EQ(fake.installedFilter, &crash::CrashFilter);
    EXPECT_EQ(std::get_terminate(), &crash::EndUncaughtException);
    EXPECT_EQ(CurrentAbortHandler(), &crash::EndAbort);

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
    bool ended = false;
    try {
        crash::EndAbort(SIGABRT);
    } catch (const platform::FakeProcessEnded& abortEnded) {
        ended = true;
        EXPECT_EQ(abortEnded.code, 0x40000015u) << "STATUS_FATAL_APP_EXIT";
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(fake.CountOf(Call::RaiseUnhandledException), 2u);
}

TEST_F(PrepareCrashHandOffTest, AFailedPreparationInstallsNothing) {
    const std::terminate_handler before = std::get_terminate();
    const AbortHandler abortBefore = CurrentAbortHandler();
    fake.folderResult = -1;
    crash::PrepareCrashHandOff(fake);
    EXPECT_EQ(fake.CountOf(Call::SetUnhandledExceptionFilter), 0u);
    EXPECT_EQ(std::get_terminate(), before);
    EXPECT_EQ(CurrentAbortHandler(), abortBefore);
}

// msvcrt's raise() leaves SIGABRT at its default, which ends the process with exit code 3, before
// it calls the handler; so the handler's first act is to arm itself again, before any other call,
// and the handler is in place all the while the hand-off waits for its tool.
const platform::FakePlatform* g_observed = nullptr;
std::size_t g_callsBeforeSignal = 0;

AbortHandler ObservedSignal(int signal, AbortHandler handler) {
    g_callsBeforeSignal = g_observed->Calls().size();
    return std::signal(signal, handler);
}

struct HandlerDuringWait {
    AbortHandler handler = nullptr;
};

void NoteTheAbortHandler(void* context) {
    const AbortHandler current = std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGABRT, current);
    static_cast<HandlerDuringWait*>(context)->handler = current;
}

TEST_F(PrepareCrashHandOffTest, AnAbortArmsItsHandlerAgainFirstAndIsHandedOffWithItsCode) {
    crash::PrepareCrashHandOff(fake);
    const std::size_t preparation = fake.Calls().size();
    fake.raiseRunsFilter = true;
    HandlerDuringWait during;
    fake.duringWait = &NoteTheAbortHandler;
    fake.duringWaitContext = &during;
    g_observed = &fake;
    g_callsBeforeSignal = 99;
    crash::g_signal = &ObservedSignal;

    std::signal(SIGABRT, SIG_DFL);  // as msvcrt's raise() leaves it
    std::uint32_t code = 0;
    try {
        crash::EndAbort(SIGABRT);
    } catch (const platform::FakeProcessEnded& ended) {
        code = ended.code;
    }
    EXPECT_EQ(code, crash::kAbortCode);
    EXPECT_EQ(g_callsBeforeSignal, preparation) << "armed before anything else";
    EXPECT_EQ(during.handler, &crash::EndAbort) << "armed while the tool is at work";
    EXPECT_EQ(CurrentAbortHandler(), &crash::EndAbort);
    const std::vector<Call> calls = fake.Calls();
    ASSERT_GE(calls.size(), preparation + 2);
    EXPECT_EQ(calls[preparation + 1], Call::RaiseUnhandledException);
    EXPECT_EQ(fake.CountOf(Call::CreateProcessW), 1u);
    EXPECT_NE(std::wstring(fake.commandLine.data()).find(L" 0x" + AddressField(L"0006FF40") + L" "),
              std::wstring::npos)
        << "the raised exception is handed off";
    EXPECT_EQ(fake.closedCount, 3u) << "the hand-off ran to its end";
}

// An abort while the first one's hand-off waits for its tool. Another thread's waits, bounded, for
// that hand-off to end the process; the first thread's own has nothing to wait for. Neither starts
// a tool, and neither returns, since msvcrt would then end the process with exit code 3.
struct LaterAbort {
    FakePlatform* fake;
    std::uint32_t threadId;
    std::size_t callsBefore = 0;
    std::vector<Call> calls{};
    std::uint32_t code = 0;
    AbortHandler handlerAfter = nullptr;
};

void AbortDuringTheWait(void* context) {
    auto& later = *static_cast<LaterAbort*>(context);
    later.callsBefore = later.fake->Calls().size();
    const std::uint32_t first = later.fake->threadId;
    later.fake->threadId = later.threadId;
    std::signal(SIGABRT, SIG_DFL);  // msvcrt's raise() again
    try {
        crash::EndAbort(SIGABRT);
    } catch (const platform::FakeProcessEnded& ended) {
        later.code = ended.code;
    }
    later.fake->threadId = first;
    const std::vector<Call> calls = later.fake->Calls();
    later.calls.assign(calls.begin() + static_cast<std::ptrdiff_t>(later.callsBefore), calls.end());
    const AbortHandler current = std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGABRT, current);
    later.handlerAfter = current;
}

TEST_F(PrepareCrashHandOffTest, ALaterAbortStartsNoToolAndEndsTheProcessOnlyAfterTheFirstOne) {
    struct Case {
        const char* name;
        std::uint32_t thread;
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"another thread", 77, {Call::GetCurrentThreadId, Call::Sleep, Call::TerminateProcess}},
        {"the first abort's thread", 10, {Call::GetCurrentThreadId, Call::TerminateProcess}},
    };
    for (const Case& c : cases) {
        crash::g_abortingThread = 0;
        FakePlatform run;
        crash::PrepareCrashHandOff(run);
        run.raiseRunsFilter = true;
        run.threadId = 10;
        LaterAbort later{&run, c.thread};
        run.duringWait = &AbortDuringTheWait;
        run.duringWaitContext = &later;

        std::uint32_t code = 0;
        try {
            crash::EndAbort(SIGABRT);
        } catch (const platform::FakeProcessEnded& ended) {
            code = ended.code;
        }
        EXPECT_EQ(code, crash::kAbortCode) << c.name;
        EXPECT_EQ(later.calls, c.calls) << c.name;
        EXPECT_EQ(later.code, crash::kAbortCode) << c.name;
        EXPECT_EQ(run.sleptMs, c.thread == 10 ? 0u : 300000u) << c.name << ": as long as a tool";
        EXPECT_EQ(later.handlerAfter, &crash::EndAbort) << c.name << ": armed again";
        EXPECT_EQ(run.CountOf(Call::CreateProcessW), 1u) << c.name;
        EXPECT_EQ(run.closedCount, 3u) << c.name << ": the first hand-off ran to its end";
    }
}

}  // namespace
