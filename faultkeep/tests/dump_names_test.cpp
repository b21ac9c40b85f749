#include "faultkeep/dump_names.h"

#include <gtest/gtest.h>

#include <string>

namespace faultkeep {
namespace {

TEST(DumpFileName, IsTagUtcTimePidTidAndTheAttemptFromTheSecondOn) {
    struct Case {
        UtcTime time;
        std::uint32_t processId;
        std::uint32_t threadId;
        unsigned attempt;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {{2026, 12, 15, 6, 15, 0}, 0x1f4, 0xa, 1, L"brivok-20261215T061500Z-1f4-a.dmp"},
        {{2026, 1, 2, 3, 4, 5}, 0x1f4, 0xa, 2, L"brivok-20260102T030405Z-1f4-a-2.dmp"},
        {{1999, 12, 31, 23, 59, 59}, 0xFFFFFFFF, 0, 100,
         L"brivok-19991231T235959Z-ffffffff-0-100.dmp"},
    };
    for (const Case& c : cases) {
        const std::wstring name = DumpFileName(L"brivok", c.time, c.processId, c.threadId, c.attempt);
        EXPECT_EQ(name, c.expected);
        EXPECT_TRUE(IsDumpOf(L"brivok", name)) << c.expected;
        EXPECT_FALSE(IsDumpOf(L"brivok", name + kTemporarySuffix)) << c.expected;
    }
}

TEST(IsDumpOf, MatchesOnlyTheTagsOwnNamesInAnyCase) {
    struct Case {
        const wchar_t* name;
        bool matches;
    };
    const Case cases[] = {
        {L"brivok-20261215T061500Z-1f4-a.dmp", true},
        {L"BRIVOK-20261215t061500z-1F4-A.DMP", true},
        {L"brivok-20261215T061500Z-ffffffff-ffffffff-123456789.dmp", true},
        {L"brivok-20261215T061500Z-1f4-a.dmp.tmp", false},
        {L"brivokx-20261215T061500Z-1f4-a.dmp", false},
        {L"briv-20261215T061500Z-1f4-a.dmp", false},
        {L"other-20261215T061500Z-1f4-a.dmp", false},
        {L"brivok-2026121T061500Z-1f4-a.dmp", false},
        {L"brivok-20261215T0615000Z-1f4-a.dmp", false},
        {L"brivok-20261215T061500-1f4-a.dmp", false},
        {L"brivok-20261215T061500Z-1f4g-a.dmp", false},
        {L"brivok-20261215T061500Z-100000000-a.dmp", false},
        {L"brivok-20261215T061500Z-1f4.dmp", false},
        {L"brivok-20261215T061500Z-1f4-a-.dmp", false},
        {L"brivok-20261215T061500Z-1f4-a-x.dmp", false},
        {L"brivok-20261215T061500Z-1f4-a.dmpx", false},
        {L"brivok-20261215T061500Z-1f4-a.dm", false},
        {L"brivok-", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDumpOf(L"brivok", c.name), c.matches) << c.name;
    }
}

}  // namespace
}  // namespace faultkeep
