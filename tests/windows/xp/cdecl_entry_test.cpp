// launcher.exe hands over to an engine entry of the C calling convention and returns its result
// whole, through the process's own exit.
#include "launcher/launch_engine.h"
#include "tests/windows/process_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace {

// The run below cannot tell the conventions apart: the i686 epilogue restores the stack pointer
// from ebp, so a caller that expected the callee to pop its arguments comes back intact. On i686
// the convention is part of the function's type, so the type says it.
static_assert(std::is_same_v<launcher::EngineEntry, int(__cdecl*)(int argc, wchar_t** argv)>,
              "the engine entry is called with the C calling convention");

TEST(CdeclEntry, TheLauncherSurvivesTheCallAndReturnsTheFull32BitResult) {
    const std::wstring directory = wintest::MakeTestDirectory(L"cdecl");
    const std::wstring launcher = directory + L"\\launcher.exe";
    wintest::CopyBuilt(L"launcher.exe", launcher);
    wintest::CopyBuilt(L"cdecl_engine.dll", directory + L"\\dravencore.dll");
    struct Case {
        const wchar_t* result;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {L"0", 0u}, {L"3", 3u}, {L"0x7fffffff", 0x7FFFFFFFu}, {L"0x80000000", 0x80000000u},
        {L"0xdeadbeef", 0xDEADBEEFu}, {L"0xffffffff", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        const wintest::Finished finished = wintest::Start(launcher, {c.result});
        EXPECT_EQ(finished.exitCode, c.exitCode) << c.result;
        EXPECT_EQ(finished.output, "") << c.result;
    }
}

}  // namespace
