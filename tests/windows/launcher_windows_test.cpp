// launcher.exe driven as a user's shell would start it, under the real Windows interfaces.
#include "tests/windows/process_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using wintest::CopyBuilt;
using wintest::Start;

// A directory holding launcher.exe (under `launcherName`) and `engine` as dravencore.dll.
std::wstring LayOut(const std::wstring& directory, const std::wstring& engine,
                    const std::wstring& launcherName = L"launcher.exe") {
    wintest::CreateDirectories(directory);
    CopyBuilt(L"launcher.exe", directory + L"\\" + launcherName);
    if (!engine.empty()) {
        CopyBuilt(engine, directory + L"\\dravencore.dll");
    }
    return directory + L"\\" + launcherName;
}

TEST(Launcher, ReturnsTheEnginesResultAsTheFull32BitExitCode) {
    const std::wstring launcher = LayOut(wintest::MakeTestDirectory(L"results"), L"test_engine.dll");
    struct Case {
        const wchar_t* result;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {L"0", 0}, {L"7", 7}, {L"-1", 0xFFFFFFFFu}, {L"-2147483648", 0x80000000u},
    };
    for (const Case& c : cases) {
        const wintest::Finished finished = Start(launcher, {L"return", c.result});
        EXPECT_EQ(finished.exitCode, c.exitCode) << c.result;
        EXPECT_EQ(finished.output, "") << c.result;
    }
}

TEST(Launcher, HandsTheArgumentsOverExactlyAsParsed) {
    const std::wstring launcher = LayOut(wintest::MakeTestDirectory(L"arguments"), L"test_engine.dll");
    const std::vector<std::wstring> arguments = {
        L"echo", L"plain", L"two words", L"", L"say \"hi\"", L"ends\\", L"a\\\\\"b", L"*.dll",
        L"\x4e2d\x6587 \x00fc\x00f1\x00ef", L"\xd83d\xde00",
    };
    const wintest::Finished finished = Start(launcher, arguments);
    std::string expected = std::to_string(arguments.size() + 1) + "\r\n" +
                           wintest::HexUnits(launcher) + "\r\n";
    for (const std::wstring& argument : arguments) {
        expected += wintest::HexUnits(argument) + "\r\n";
    }
    EXPECT_EQ(finished.output, expected);
    EXPECT_EQ(finished.exitCode, 0u);
}

TEST(Launcher, WorksFromANonAsciiDirectoryWithBlanksUnderAnyName) {
    const std::wstring directory =
        wintest::MakeTestDirectory(L"\x03a9mega dir \x00fc \x4e2d") + L"\\sub dir";
    const std::wstring launcher = LayOut(directory, L"test_engine.dll", L"Tiv \x00e9.exe");
    const wintest::Finished finished = Start(launcher, {L"return", L"7"});
    EXPECT_EQ(finished.exitCode, 7u);
    EXPECT_EQ(finished.output, "");
}

TEST(Launcher, AMissingEngineIsNeverSoughtElsewhere) {
    const std::wstring launcher = LayOut(wintest::MakeTestDirectory(L"missing"), L"");
    const std::wstring current = wintest::MakeTestDirectory(L"current");
    CopyBuilt(L"decoy_engine.dll", current + L"\\dravencore.dll");
    const wintest::Finished finished = Start(launcher, launcher, {L"return", L"7"}, current);
    EXPECT_EQ(finished.output, "cannot load the engine module: 126\r\n");  // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(finished.exitCode, 0xFFFFFFFFu);
}

TEST(Launcher, AFileThatIsNoModuleFailsTheLoad) {
    const std::wstring directory = wintest::MakeTestDirectory(L"not-a-module");
    const std::wstring launcher = LayOut(directory, L"");
    wintest::WriteTextFile(directory + L"\\dravencore.dll", "this is not a module\r\n");
    const wintest::Finished finished = Start(launcher, {L"return", L"7"});
    EXPECT_EQ(finished.output, "cannot load the engine module: 193\r\n");  // ERROR_BAD_EXE_FORMAT
    EXPECT_EQ(finished.exitCode, 0xFFFFFFFFu);
}

// With the loader's error boxes off, on either build: the one line and -1, no dialog to wait on.
TEST(Launcher, AnEngineWithAMissingImportFailsTheLoad) {
    const std::wstring launcher =
        LayOut(wintest::MakeTestDirectory(L"missing-import"), L"missing_import_engine.dll");
    const wintest::Finished finished = Start(launcher, {L"return", L"7"});
    ASSERT_FALSE(finished.timedOut);
    EXPECT_EQ(finished.output, "cannot load the engine module: 126\r\n");  // ERROR_MOD_NOT_FOUND
    EXPECT_EQ(finished.exitCode, 0xFFFFFFFFu);
}

TEST(Launcher, AModuleWithoutTheEntryIsLoadedButNotCalled) {
    const std::wstring launcher =
        LayOut(wintest::MakeTestDirectory(L"no-export"), L"no_export_engine.dll");
    const wintest::Finished finished = Start(launcher, {L"return", L"7"});
    EXPECT_EQ(finished.output,
              "no-export engine initialised\r\ncannot get the function's address\r\n");
    EXPECT_EQ(finished.exitCode, 0xFFFFFFFFu);
}

// The deepest directory that still leaves `length` characters for the whole executable path.
std::wstring PathOfLength(const std::wstring& base, std::size_t length, const std::wstring& file) {
    std::wstring directory = base;
    while (directory.size() + 1 + file.size() < length) {
        const std::size_t room = length - (directory.size() + 1 + file.size());
        directory += L"\\" + std::wstring(room > 40 ? 39 : room - 1, L'd');
    }
    return directory + L"\\" + file;
}

TEST(Launcher, AnExecutablePathOf259CharactersIsUsedWhole) {
    const std::wstring name = L"launcher-with-a-rather-long-name.exe";
    const std::wstring path = PathOfLength(wintest::MakeTestDirectory(L"259"), 259, name);
    ASSERT_EQ(path.size(), 259u);
    const std::wstring launcher =
        LayOut(path.substr(0, path.size() - name.size() - 1), L"test_engine.dll", name);
    const wintest::Finished finished = Start(launcher, {L"return", L"7"});
    EXPECT_EQ(finished.exitCode, 7u);
    EXPECT_EQ(finished.output, "");
}

}  // namespace
