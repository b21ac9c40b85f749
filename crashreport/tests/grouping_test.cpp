// Grouping without dumps: the signature of a crashing thread, and crashes gathered into groups.
#include "crashreport/grouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreport {
namespace {

using Names = std::vector<std::string>;

TEST(Signature, NamesUpToThreeFunctionsInlinedOnesIncludedElseTheInnermostFrame) {
    const ReportFrame inlined{FoundBy::kContext,
                              0x1014e3,
                              "e.dll",
                              0x14e3,
                              {{"Fault", "e.cpp", 1}, {"Crash", "e.cpp", 2}},
                              0x10};
    const ReportFrame unnamed{FoundBy::kScan, 0x7b001000, "k.dll", 0x1000, {}, std::nullopt};
    const ReportFrame lineOnly{FoundBy::kCfi, 0x7b002000,       "k.dll",
                               0x2000,        {{"", "k.c", 3}}, std::nullopt};
    const ReportFrame caller{FoundBy::kUnwindInfo,   0x401000, "app.exe", 0x1000,
                             {{"main", "m.cpp", 4}}, 0x20};
    const ReportFrame outer{FoundBy::kUnwindInfo,    0x402000, "app.exe", 0x2000,
                            {{"start", "m.cpp", 5}}, 0x30};
    struct Case {
        std::vector<ReportFrame> frames;
        Names signature;
    };
    const Case cases[] = {
        {{inlined, unnamed, lineOnly, caller, outer},
         {"e.dll!Fault", "e.dll!Crash", "app.exe!main"}},
        {{unnamed, caller}, {"app.exe!main"}},
        {{unnamed, lineOnly}, {"k.dll+0x1000"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Report report;
        report.crashing.frames = c.frames;
        EXPECT_EQ(Signature(report), c.signature) << c.frames.size() << " frames";
    }
}

TEST(Signature, OfADumpWithoutACrashIsItsFirstThreadsSaidSo) {
    const ReportFrame wait{FoundBy::kContext, 0x7b001000, "k.dll", 0x1000, {}, std::nullopt};
    const ReportFrame main{FoundBy::kUnwindInfo,   0x401000, "app.exe", 0x1000,
                           {{"main", "m.cpp", 4}}, 0x20};
    const ReportFrame worker{FoundBy::kUnwindInfo,   0x402000, "app.exe", 0x2000,
                             {{"work", "m.cpp", 9}}, 0x20};
    struct Case {
        std::vector<std::vector<ReportFrame>> threads;
        Names signature;
    };
    const Case cases[] = {
        {{{wait, main}, {worker}}, {"no crash: app.exe!main"}},
        {{{wait}, {worker}}, {"no crash: k.dll+0x1000"}},
        {{{}}, {"no crash"}},
        {{}, {"no crash"}},
    };
    for (const Case& c : cases) {
        Report report;
        report.crashed = false;
        report.crashing.frames = {worker};  // ignored: no thread crashed
        for (const std::vector<ReportFrame>& frames : c.threads) {
            report.others.push_back({0x10, "", frames, false});
        }
        EXPECT_EQ(Signature(report), c.signature) << c.threads.size() << " threads";
    }
    Report report;
    report.crashed = false;
    report.exception = "stale";
    EXPECT_EQ(CrashOf(report).exception, "none: taken without a crash");
}

TEST(GroupCrashes, GathersBySignatureNewestFirstAndKeepsTheOrderOfTies) {
    const std::vector<Crash> crashes = {
        {"a.dmp", {"x!f"}, 100, "t100", "AV a"}, {"b.dmp", {"x!g"}, 300, "t300", "AV b"},
        {"c.dmp", {"x!f"}, 200, "t200", "AV c"}, {"d.dmp", {"x!f"}, 200, "t200", "AV d"},
        {"e.dmp", {"x!h"}, 300, "t300", "AV e"},
    };
    const std::vector<Group> groups = GroupCrashes(crashes);
    ASSERT_EQ(groups.size(), 3u);
    // x!g and x!h are as new as each other: their signatures' order decides.
    EXPECT_EQ(groups[0].signature, Names{"x!g"});
    EXPECT_EQ(groups[1].signature, Names{"x!h"});
    EXPECT_EQ(groups[2].signature, Names{"x!f"});
    EXPECT_EQ(groups[2].paths, (Names{"c.dmp", "d.dmp", "a.dmp"}));
    EXPECT_EQ(groups[2].written, 200u);
    EXPECT_EQ(groups[2].writtenText, "t200");
    EXPECT_EQ(groups[2].exception, "AV c") << "the newest dump's, the first of a tie";
    EXPECT_TRUE(GroupCrashes({}).empty());
}

}  // namespace
}  // namespace crashreport
