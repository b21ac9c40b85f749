#include "faultkeep/long_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace faultkeep {
namespace {

TEST(LongPathForm, PrefixesDriveAndUncPathsAndLeavesTheRest) {
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"C:\\Users\\J\x00fcrgen\\Crash Dumps", L"\\\\?\\C:\\Users\\J\x00fcrgen\\Crash Dumps"},
        {L"c:\\", L"\\\\?\\c:\\"},
        {L"D:/a/b", L"\\\\?\\D:\\a\\b"},
        {L"\\\\server\\share\\dumps", L"\\\\?\\UNC\\server\\share\\dumps"},
        {L"//server/share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {L"relative\\dir", L"relative\\dir"},
        {L"\\rooted", L"\\rooted"},
        {L"C:", L"C:"},
        {L"1:\\x", L"1:\\x"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LongPathForm(c.path), c.expected) << c.path;
    }
}

TEST(LongPathRootLength, CoversTheDriveOrTheServerAndShare) {
    struct Case {
        const wchar_t* path;
        const wchar_t* root;
    };
    const Case cases[] = {
        {L"\\\\?\\C:\\a\\b", L"\\\\?\\C:\\"},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
        {L"\\\\?\\C:", L"\\\\?\\C:"},
        {L"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\?\\UNC\\server", L"\\\\?\\UNC\\server"},
        {L"\\\\?\\Volume{1}\\x", L"\\\\?\\Volume{1}\\"},
        {L"C:\\a", L""},
        {L"\\\\server\\share\\a", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(c.path).substr(0, LongPathRootLength(c.path)), c.root) << c.path;
    }
}

TEST(DumpDirectoryOf, OpensEveryFileInTheLongFormAndShowsThePathAsGiven) {
    const std::wstring name = L"brivok-20261215T112209Z-10c-110.dmp";
    // A directory of 240 characters: with the dump's name, beyond what a path reaches without
    // the long form. Wine does not hold paths to that limit, so only this shows the form.
    std::wstring deep = L"C:\\Users\\J\x00fcrgen\\AppData\\Local\\Quorsa\\Tiv";
    deep += L"\\" + std::wstring(240 - deep.size() - 1, L'd');
    ASSERT_EQ(deep.size(), 240u);
    struct Case {
        std::wstring fullPath;
        std::wstring shown;   // the dump's path as printed
        std::wstring opened;  // the dump's path as faultkeep opens it
    };
    const Case cases[] = {
        {deep, deep + L"\\" + name, L"\\\\?\\" + deep + L"\\" + name},
        {L"C:\\Crash Dumps", L"C:\\Crash Dumps\\" + name, L"\\\\?\\C:\\Crash Dumps\\" + name},
        {L"C:\\Crash Dumps\\\\", L"C:\\Crash Dumps\\" + name,
         L"\\\\?\\C:\\Crash Dumps\\" + name},
        {L"C:\\", L"C:\\" + name, L"\\\\?\\C:\\" + name},
        {L"\\\\server\\share\\dumps\\", L"\\\\server\\share\\dumps\\" + name,
         L"\\\\?\\UNC\\server\\share\\dumps\\" + name},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already\\" + name,
         L"\\\\?\\C:\\already\\" + name},
    };
    for (const Case& c : cases) {
        const DumpDirectory directory = DumpDirectoryOf(c.fullPath);
        EXPECT_EQ(Join(directory.shown, name), c.shown) << c.fullPath;
        EXPECT_EQ(Join(directory.opened, name), c.opened) << c.fullPath;
    }
    EXPECT_GT(Join(DumpDirectoryOf(deep).shown, name).size(), 260u);
}

}  // namespace
}  // namespace faultkeep
