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

}  // namespace
}  // namespace faultkeep
