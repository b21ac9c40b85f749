#include "faultkeep/retention.h"

#include "faultkeep/dump_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faultkeep {
namespace {

std::wstring Dump(unsigned day, unsigned second, unsigned attempt = 1) {
    return DumpFileName(L"brivok", {2025, 3, day, 12, 0, second}, 0x1f4, 0xa, attempt);
}

// `names` as found files of one small size, for the cases where only the count matters.
std::vector<FoundFile> Small(const std::vector<std::wstring>& names) {
    std::vector<FoundFile> files;
    for (const std::wstring& name : names) {
        files.push_back(FoundFile{name, 1000});
    }
    return files;
}

TEST(DumpsToDelete, KeepsTheNewestOwnDumpsAndTouchesNothingElse) {
    std::vector<std::wstring> names = {L"notes.txt", L"other-20000101T000000Z-1-1.dmp",
                                       Dump(1, 0) + kTemporarySuffix};
    for (unsigned day = 25; day >= 1; --day) {  // newest first: order must come from the names
        names.push_back(Dump(day, 0));
    }
    std::vector<std::wstring> expected;
    for (unsigned day = 1; day <= 5; ++day) {
        expected.push_back(Dump(day, 0));
    }
    EXPECT_EQ(DumpsToDelete(L"brivok", Small(names), Dump(25, 0), kDumpsKept, kDumpBytesKept),
              expected);

    names.resize(3 + kDumpsKept);  // exactly as many dumps as are kept
    EXPECT_EQ(DumpsToDelete(L"brivok", Small(names), Dump(25, 0), kDumpsKept, kDumpBytesKept),
              std::vector<std::wstring>{});
}

TEST(DumpsToDelete, KeepsTheNewDumpEvenWhenTheClockWentBack) {
    std::vector<std::wstring> names = {Dump(1, 0)};  // just written, with the oldest time
    for (unsigned day = 2; day <= 21; ++day) {
        names.push_back(Dump(day, 0));
    }
    EXPECT_EQ(DumpsToDelete(L"brivok", Small(names), Dump(1, 0), kDumpsKept, kDumpBytesKept),
              std::vector<std::wstring>{Dump(2, 0)});
}

TEST(DumpsToDelete, OrdersByTimeThenAttemptNumberAcrossCase) {
    const std::vector<std::wstring> names = {Dump(9, 1, 10), Dump(9, 1, 9),
                                             L"BRIVOK-20250309T120001Z-1F4-A.DMP", Dump(9, 2),
                                             Dump(9, 0, 3)};
    // Keep 2: the newest (second 2) and attempt 10 of second 1; attempt 9 sorts before 10 by
    // number, the plain name (attempt 1) before both.
    EXPECT_EQ(DumpsToDelete(L"brivok", Small(names), Dump(9, 2), 2, kDumpBytesKept),
              (std::vector<std::wstring>{Dump(9, 0, 3), L"BRIVOK-20250309T120001Z-1F4-A.DMP",
                                         Dump(9, 1, 9)}));
}

TEST(DumpsToDelete, KeepsNoMoreBytesThanTheBoundButAlwaysTheNewDump) {
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Case {
        const char* label;
        std::uint64_t newestSize;
        std::vector<std::uint64_t> otherSizes;  // newest first: days 9, 8, 7, ...
        std::size_t othersKept;                 // how many of them remain, newest first
    };
    const Case cases[] = {
        {"all fit", 10 * kMiB, {50 * kMiB, 60 * kMiB}, 2},
        {"exactly the bound", 28 * kMiB, {50 * kMiB, 50 * kMiB}, 2},
        {"one byte over", 28 * kMiB + 1, {50 * kMiB, 50 * kMiB}, 1},
        {"a big one ends what is kept, smaller older ones go too",
         10 * kMiB,
         {100 * kMiB, 30 * kMiB, 1, 1},
         1},
        {"the new dump alone is over the bound", 200 * kMiB, {1, 1}, 0},
        {"the new dump is the whole bound", 128 * kMiB, {1}, 0},
        {"empty dumps always fit", 128 * kMiB, {0, 0}, 2},
        {"sizes whose sum would wrap", 1, {~std::uint64_t{0}, ~std::uint64_t{0}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<FoundFile> files = {{Dump(10, 0), c.newestSize}, {L"notes.txt", 500 * kMiB}};
        std::vector<std::wstring> expected;
        for (std::size_t i = 0; i < c.otherSizes.size(); ++i) {
            const std::wstring name = Dump(static_cast<unsigned>(9 - i), 0);
            files.push_back(FoundFile{name, c.otherSizes[i]});
            if (i >= c.othersKept) {
                expected.insert(expected.begin(), name);  // oldest first
            }
        }
        EXPECT_EQ(DumpsToDelete(L"brivok", files, Dump(10, 0), kDumpsKept, kDumpBytesKept),
                  expected)
            << c.label;
    }
}

TEST(DumpsToDelete, TheCountBoundsWhatTheBytesAllow) {
    std::vector<FoundFile> files = {{Dump(28, 0), 1}};
    for (unsigned day = 1; day <= 27; ++day) {
        files.push_back(FoundFile{Dump(day, 0), 1});
    }
    const std::vector<std::wstring> doomed =
        DumpsToDelete(L"brivok", files, Dump(28, 0), kDumpsKept, kDumpBytesKept);
    ASSERT_EQ(doomed.size(), 28 - kDumpsKept);
    EXPECT_EQ(doomed.front(), Dump(1, 0));
    EXPECT_EQ(doomed.back(), Dump(8, 0));
}

TEST(DumpsToDelete, KeepsDumpsAwaitingUploadBeforeSentOnesAndDeletesEachStateWithItsDump) {
    // Days 1 to 4 and the new day 5; days 1 and 3 await upload, 2 and 4 are sent (their states
    // are there too), and only three dumps are kept.
    std::vector<std::wstring> names = {Dump(5, 0)};
    for (unsigned day = 1; day <= 4; ++day) {
        names.push_back(Dump(day, 0));
        names.push_back(Dump(day, 0) + kUploadStateSuffix);
    }
    const AwaitsUpload awaits = [](const std::wstring& name) {
        return name == Dump(1, 0) || name == Dump(3, 0);
    };
    EXPECT_EQ(DumpsToDelete(L"brivok", Small(names), Dump(5, 0), 3, kDumpBytesKept, awaits),
              (std::vector<std::wstring>{Dump(2, 0), Dump(2, 0) + kUploadStateSuffix, Dump(4, 0),
                                         Dump(4, 0) + kUploadStateSuffix}));
    // By bytes too: the old pending dump is kept, the newer sent one goes.
    std::vector<FoundFile> files = {
        {Dump(5, 0), 1}, {Dump(4, 0), 110 << 20}, {Dump(1, 0), 20 << 20}};
    EXPECT_EQ(DumpsToDelete(L"brivok", files, Dump(5, 0), kDumpsKept, kDumpBytesKept, awaits),
              std::vector<std::wstring>{Dump(4, 0)});
    // With nothing awaiting upload, the newest are kept as ever.
    EXPECT_EQ(DumpsToDelete(L"brivok", files, Dump(5, 0), kDumpsKept, kDumpBytesKept),
              std::vector<std::wstring>{Dump(1, 0)});
}

}  // namespace
}  // namespace faultkeep
