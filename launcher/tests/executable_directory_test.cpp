/*
 * Checks how the launcher finds its own directory: first the plain cut of a path string, then the
 * whole query against a FakePlatform with a scripted path. A table pins the string cut on its own,
 * and the later tests use that same function to compute the directory they expect. The sizes and
 * counts the fake recorded show how the buffer grew and when the query was given up.
 */
#include "launcher/executable_directory.h"

#include "platform/fake_platform.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using platform::Call;
using platform::FakePlatform;

// "C:\d\d\...\start.exe" of exactly `length` characters, every directory level short enough
// that the last backslash is always close to the end.
std::wstring PathOfLength(std::size_t length) {
    const std::wstring file = L"\\start.exe";
    std::wstring path = L"C:";
    while (path.size() + file.size() < length) {
        // A whole level is added while it fits, else one x fills an odd remainder: for 259, 123
        // levels bring the total to 258 and the last directory becomes dx. The fixed parts take 12
        // characters, so the length must be at least that.
        path += path.size() + file.size() + 2 <= length ? L"\\d" : L"x";
    }
    return path + file;
}

TEST(GetDirectoryOfPath, CutsAtTheLastBackslashOnly) {
    struct Case {
        const wchar_t* path;
        const wchar_t* directory;
    };
    // Only a backslash separates: a path without one comes back whole, and forward slashes stay
    // ordinary characters. Of two adjacent backslashes only the last is cut.
    const Case cases[] = {
        {L"C:\\Apps\\Tool\\start.exe", L"C:\\Apps\\Tool"},
        {L"C:\\start.exe", L"C:"},
        {L"\\\\server\\share\\start.exe", L"\\\\server\\share"},
        {L"C:\\Apps\\\\start.exe", L"C:\\Apps\\"},
        {L"C:\\Apps/Tool/start.exe", L"C:"},
        {L"C:/Apps/Tool/start.exe", L"C:/Apps/Tool/start.exe"},
        {L"start.exe", L"start.exe"},
        {L"\\start.exe", L""},
        {L"", L""},
        {L"D:\\\x00e9t\x00e9 \x4e2d\\start.exe", L"D:\\\x00e9t\x00e9 \x4e2d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launcher::GetDirectoryOfPath(c.path), c.directory) << "path: " << c.path;
    }
}

TEST(GetExecutableDirectory, AsksForTheExecutablesOwnModuleWithRoomForAPath) {
    FakePlatform fake;
    EXPECT_EQ(launcher::GetExecutableDirectory(fake), L"C:\\Apps\\Tool");
    EXPECT_EQ(fake.Calls(), (std::vector<Call>{Call::GetModuleHandleW, Call::GetModuleFileNameW}));
    EXPECT_EQ(fake.moduleFileNameModules[0], fake.executableModule);
    EXPECT_EQ(fake.moduleFileNameCapacities[0], 260u);
}

TEST(GetExecutableDirectory, APathOf259CharactersFitsTheFirstQuery) {
    FakePlatform fake;
    // With its terminator this path fills the first buffer of 260 exactly.
    fake.executablePath = PathOfLength(259);
    EXPECT_EQ(launcher::GetExecutableDirectory(fake),
              launcher::GetDirectoryOfPath(fake.executablePath));
    EXPECT_EQ(fake.moduleFileNameQueries, 1u);
}

// A cut-off answer would name a parent directory of the executable; the buffer grows instead,
// for both kinds of truncated answer the system gives.
TEST(GetExecutableDirectory, GrowsTheBufferUntilTheWholePathFits) {
    struct Case {
        std::size_t length;
        std::vector<std::uint32_t> capacities;
    };
    // Capacities double until one is strictly greater than the length: 519 fits 520, but 520 needs
    // 1040. The last step stops at 32768 instead of 33280.
    const Case cases[] = {
        {260, {260, 520}},
        {519, {260, 520}},
        {520, {260, 520, 1040}},
        {4000, {260, 520, 1040, 2080, 4160}},
        {32767, {260, 520, 1040, 2080, 4160, 8320, 16640, 32768}},
    };
    for (const bool withoutTerminator : {false, true}) {
        for (const Case& c : cases) {
            FakePlatform fake;
            fake.truncateWithoutTerminator = withoutTerminator;
            fake.executablePath = PathOfLength(c.length);
            EXPECT_EQ(launcher::GetExecutableDirectory(fake),
                      launcher::GetDirectoryOfPath(fake.executablePath))
                << "length " << c.length;
            // The fake keeps capacities in 16 fixed slots, so only the used ones are compared; the
            // rest would add zeros.
            const std::vector<std::uint32_t> asked(
                fake.moduleFileNameCapacities.begin(),
                fake.moduleFileNameCapacities.begin() +
                    static_cast<std::ptrdiff_t>(fake.moduleFileNameQueries));
            EXPECT_EQ(asked, c.capacities) << "length " << c.length;
            EXPECT_EQ(fake.CountOf(Call::GetModuleHandleW), 1u);
        }
    }
}

TEST(GetExecutableDirectory, ThrowsWhenTheSystemGivesNoWholePath) {
    FakePlatform noName;
    noName.moduleFileNameFails = true;
    FakePlatform tooLong;
    tooLong.executablePath = PathOfLength(32768);
    for (const FakePlatform* fake : {&noName, &tooLong}) {
        try {
            launcher::GetExecutableDirectory(*fake);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& failure) {
            EXPECT_STREQ(failure.what(), "cannot get the module file name");
        }
    }
    // A count of 0 is a failure and is not retried, while a cut-off answer is retried until 32768
    // characters are not enough either.
    EXPECT_EQ(noName.moduleFileNameQueries, 1u);
    EXPECT_EQ(tooLong.moduleFileNameCapacities[tooLong.moduleFileNameQueries - 1], 32768u);
}

}  // namespace
