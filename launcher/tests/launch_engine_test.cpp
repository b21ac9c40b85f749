/*
 * Runs LaunchEngine against a scripted FakePlatform, from finding the executable's directory
 * through loading the engine module to calling its entry. The entry is a plain function in this
 * file that notes its arguments in g_engine, so that global must be reset before each run whose
 * calls are counted. Messages go to a temporary file that is read back and compared exactly. The
 * failure tests also compare the recorded order of platform calls, and one fails each allocation
 * in turn until the load is reached.
 */
#include "launcher/launch_engine.h"

#include "platform/fake_platform.h"
#include "tests/support/allocation_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

using platform::Call;
using platform::FakePlatform;

// What the engine entry below saw, and what it is to return.
struct EngineRecord {
    int calls = 0;
    int argc = 0;
    wchar_t** argv = nullptr;
    int result = 0;
};
// Global because the entry is called through a bare function pointer, which leaves no room for a
// context argument.
EngineRecord g_engine;

int PLATFORM_CDECL RecordingEngine(int argc, wchar_t** argv) {
    ++g_engine.calls;
    g_engine.argc = argc;
    // The pointer itself is kept, not a copy of the strings, so a test can tell whether the
    // caller's own vector arrived.
    g_engine.argv = argv;
    return g_engine.result;
}

int PLATFORM_CDECL ThrowingEngine(int, wchar_t**) {
    throw std::runtime_error("engine failure");
}

platform::ProcAddress AsProc(launcher::EngineEntry entry) {
    // Only a carrier type: the pointer has to be cast back to EngineEntry before it is called.
    return reinterpret_cast<platform::ProcAddress>(entry);
}

struct Launched {
    int result;
    std::string output;
};

Launched Launch(const FakePlatform& fake, int argc = 0, wchar_t** argv = nullptr) {
    std::FILE* out = std::tmpfile();
    // Serves runs that return normally; the tests in which LaunchEngine may throw open and close
    // their own file.
    Launched run{launcher::LaunchEngine(fake, argc, argv, out), {}};
    // A stream open for both writing and reading must be repositioned between the two.
    std::rewind(out);
    // The int keeps EOF distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(out)) != EOF;) {
        run.output += static_cast<char>(c);
    }
    std::fclose(out);
    return run;
}

class LaunchEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_engine = {};
        // The fake's default entry is null, which stands for a missing export.
        fake.engineEntry = AsProc(&RecordingEngine);
    }

    FakePlatform fake;
};

TEST_F(LaunchEngineTest, LoadsTheEngineBesideTheExecutableAndPassesItsResultThrough) {
    wchar_t arg0[] = L"start";
    wchar_t arg1[] = L"two words";
    wchar_t arg2[] = L"\x4e2d\x6587 \"q\"";
    wchar_t* argv[] = {arg0, arg1, arg2, nullptr};
    // The engine may itself return -1, the launcher's own failure value; the empty output below
    // tells the two apart. The extremes show that no result is clamped.
    for (const int result : {0, 7, -1, INT_MIN, INT_MAX}) {
        g_engine = {};
        g_engine.result = result;
        FakePlatform run;
        run.engineEntry = AsProc(&RecordingEngine);
        const Launched launched = Launch(run, 3, argv);
        EXPECT_EQ(launched.result, result);
        EXPECT_EQ(launched.output, "") << "result " << result;
        EXPECT_EQ(g_engine.calls, 1);
        EXPECT_EQ(g_engine.argc, 3);
        EXPECT_EQ(g_engine.argv, argv) << "the very vector the start-up made";
        EXPECT_EQ(run.loadedPath, L"C:\\Apps\\Tool\\dravencore.dll");
        EXPECT_EQ(run.procModule, run.loadedModule);
        EXPECT_EQ(run.procName, "veklaunch_main");
    }
}

TEST_F(LaunchEngineTest, AnExecutableAtADrivesRootLoadsFromThatRoot) {
    // The directory is C: without its backslash, so the join has to supply one; C:dravencore.dll
    // would be relative to the current directory of that drive.
    fake.executablePath = L"C:\\start.exe";
    EXPECT_EQ(Launch(fake).result, 0);
    EXPECT_EQ(fake.loadedPath, L"C:\\dravencore.dll");
}

TEST_F(LaunchEngineTest, EachFailedHandOverPrintsOneLineAndReturnsMinusOne) {
    struct Case {
        const char* name;
        void (*script)(FakePlatform&);
        const char* line;
        std::vector<Call> calls;
    };
    // Each list is the full call sequence, so it also proves that nothing follows a failure except
    // putting the error mode back. GetLastError comes before that last SetErrorMode, since a later
    // system call may replace the code. The code is printed as a signed int: 0x80070002 is
    // 2147942402, and less 4294967296 that gives -2147024894.
    const Case cases[] = {
        {"no module file name", [](FakePlatform& f) { f.moduleFileNameFails = true; },
         "exception: cannot get the module file name\n",
         {Call::GetModuleHandleW, Call::GetModuleFileNameW}},
        {"engine missing", [](FakePlatform& f) { f.loadError = 126; },
         "cannot load the engine module: 126\n",
         {Call::GetModuleHandleW, Call::GetModuleFileNameW, Call::SetErrorMode,
          Call::SetErrorMode, Call::LoadLibraryW, Call::GetLastError, Call::SetErrorMode}},
        {"error code above INT_MAX", [](FakePlatform& f) { f.loadError = 0x80070002; },
         "cannot load the engine module: -2147024894\n",
         {Call::GetModuleHandleW, Call::GetModuleFileNameW, Call::SetErrorMode,
          Call::SetErrorMode, Call::LoadLibraryW, Call::GetLastError, Call::SetErrorMode}},
        {"no export", [](FakePlatform& f) { f.engineEntry = nullptr; },
         "cannot get the function's address\n",
         {Call::GetModuleHandleW, Call::GetModuleFileNameW, Call::SetErrorMode,
          Call::SetErrorMode, Call::LoadLibraryW, Call::SetErrorMode, Call::GetProcAddress}},
    };
    for (const Case& c : cases) {
        g_engine = {};
        FakePlatform run;
        run.engineEntry = AsProc(&RecordingEngine);
        c.script(run);
        const Launched launched = Launch(run);
        EXPECT_EQ(launched.result, -1) << c.name;
        EXPECT_EQ(launched.output, c.line) << c.name;
        EXPECT_EQ(run.Calls(), c.calls) << c.name;
        EXPECT_EQ(g_engine.calls, 0) << c.name;
    }
}

// The loader's error boxes are off for the load alone, added to whatever mode the process had,
// and that mode is back before anything else happens, whether the load worked or not.
TEST_F(LaunchEngineTest, TheLoadAloneRunsWithoutTheLoadersErrorBoxes) {
    constexpr std::uint32_t kFailCriticalErrors = 0x0001;
    constexpr std::uint32_t kNoOpenFileErrorBox = 0x8000;
    for (const std::uint32_t loadError : {0u, 126u}) {
        for (const std::uint32_t callersMode : {0u, kNoOpenFileErrorBox, kFailCriticalErrors}) {
            FakePlatform run;
            run.engineEntry = AsProc(&RecordingEngine);
            run.loadError = loadError;
            run.errorMode = callersMode;
            Launch(run);
            ASSERT_EQ(run.errorModesSetCount, 3u);
            // Index 0 is left unchecked, since the first call serves to learn the old mode. For a
            // caller's mode of 0x8000 the second call must set 0x8001 and the third 0x8000 again.
            EXPECT_EQ(run.errorModesSet[1], callersMode | kFailCriticalErrors) << callersMode;
            EXPECT_EQ(run.errorModesSet[2], callersMode) << callersMode;
            EXPECT_EQ(run.errorMode, callersMode) << "restored, load error " << loadError;
        }
    }
}

// Every allocation while the path is built may fail; each such failure is one "exception:" line
// and no load. The loop ends at the first failure point past the path, where the load is reached.
TEST_F(LaunchEngineTest, RunningOutOfMemoryWhileBuildingThePathIsOneExceptionLine) {
    std::size_t failures = 0;
    for (std::size_t n = 1;; ++n) {
        FakePlatform run;
        run.engineEntry = AsProc(&RecordingEngine);
        // All set-up that allocates comes before the probe, so n counts from the first allocation
        // inside LaunchEngine. These 310 characters overflow the buffer of 260 and fit the one of
        // 520.
        run.executablePath = std::wstring(300, L'x') + L"\\start.exe";  // grows the buffer once
        std::FILE* out = std::tmpfile();
        int result = 0;
        {
            // The inner block ends the probe before the output is read into a string, which
            // allocates too.
            probe::FailNthAllocation failNth(n);
            try {
                result = launcher::LaunchEngine(run, 0, nullptr, out);
            } catch (const std::bad_alloc&) {
                // Only the fake's own recording of the load may throw.
                EXPECT_EQ(run.CountOf(Call::LoadLibraryW), 1u) << "allocation " << n;
            }
        }
        std::string output;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) {
            output += static_cast<char>(c);
        }
        std::fclose(out);
        // The fake records the call before it copies the path, so the load counts as reached even
        // when that copy is what failed.
        if (run.CountOf(Call::LoadLibraryW) != 0) {
            EXPECT_EQ(output, "");
            break;
        }
        ++failures;
        EXPECT_EQ(output, "exception: std::bad_alloc\n") << "allocation " << n;
        EXPECT_EQ(result, -1) << "allocation " << n;
    }
    EXPECT_GE(failures, 3u) << "the two module-name buffers and the path at least";
}

TEST_F(LaunchEngineTest, AnExceptionFromTheEngineIsNotTheLaunchersToCatch) {
    fake.engineEntry = AsProc(&ThrowingEngine);
    // Opened here so that the file outlives the exception and its position can be checked.
    std::FILE* out = std::tmpfile();
    EXPECT_THROW(launcher::LaunchEngine(fake, 0, nullptr, out), std::runtime_error);
    EXPECT_EQ(std::ftell(out), 0L) << "nothing printed";
    std::fclose(out);
}

}  // namespace
