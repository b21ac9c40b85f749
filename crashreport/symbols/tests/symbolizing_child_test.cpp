// What is asked of debug files in a child, and its answers both ways: what the child packs, the
// parent reads back whole, and bytes that do not hold the answers asked for read as nothing.
#include "crashreport/symbols/symbolizing_child.h"

#include "crashreport/symbols/pdb_frame_data.h"
#include "crashreport/tests/test_engines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreport {
namespace {

formats::Bytes BytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void ExpectSame(const std::vector<Symbolized>& read, const std::vector<Symbolized>& answers) {
    ASSERT_EQ(read.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(read[i].functionStart, answers[i].functionStart) << i;
        ASSERT_EQ(read[i].chain.size(), answers[i].chain.size()) << i;
        for (std::size_t n = 0; n < answers[i].chain.size(); ++n) {
            EXPECT_EQ(read[i].chain[n].function, answers[i].chain[n].function) << i;
            EXPECT_EQ(read[i].chain[n].file, answers[i].chain[n].file) << i;
            EXPECT_EQ(read[i].chain[n].line, answers[i].chain[n].line) << i;
        }
    }
}

TEST(SymbolizingChild, WhatTheChildPacksReadsBackAndNothingElseDoes) {
    SymbolizedFile symbolized;
    symbolized.read = 1;
    symbolized.failures = {"cannot read /s/a.debug"};
    symbolized.answers = {
        {{{"Fault", "/src/engine.cpp", 19}, {"Crash", "/src/engine.cpp", 35}}, 0x1400},
        {{}, std::nullopt},
        {{{"", "crt.c", 0}}, std::nullopt},
        {{{"wmain", "", 0}}, 0},
    };
    const std::string packed = PackSymbolized(symbolized);
    const std::optional<SymbolizedFile> read = UnpackSymbolized(BytesOf(packed), 2, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->read, 1u);
    EXPECT_EQ(read->failures, symbolized.failures);
    ExpectSame(read->answers, symbolized.answers);

    EXPECT_FALSE(UnpackSymbolized(BytesOf(packed), 2, 5)) << "an answer short";
    EXPECT_FALSE(UnpackSymbolized(BytesOf(packed), 2, 3)) << "an answer left over";
    EXPECT_FALSE(UnpackSymbolized(BytesOf(packed), 1, 4)) << "a file that was not asked about";
    SymbolizedFile unsaid = symbolized;
    unsaid.failures.clear();
    EXPECT_FALSE(UnpackSymbolized(BytesOf(PackSymbolized(unsaid)), 2, 4))
        << "a file before the one read that did not fail";
    for (std::size_t size = 0; size < packed.size(); ++size) {
        EXPECT_FALSE(UnpackSymbolized(BytesOf(packed.substr(0, size)), 2, 4)) << "cut at " << size;
    }

    // No file read: a failure for each, and no answers whatever was asked.
    const SymbolizedFile none{std::nullopt, {"a", "b"}, {}};
    const std::optional<SymbolizedFile> unread =
        UnpackSymbolized(BytesOf(PackSymbolized(none)), 2, 4);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->read, std::nullopt);
    EXPECT_EQ(unread->failures, none.failures);
    EXPECT_TRUE(unread->answers.empty());
}

TEST(SymbolizingChild, FrameDataReadsBackWholeAndNothingElseDoes) {
    const std::vector<FrameDataEntry> entries = {
        {0x1000, 0x40, 8, 4, 12, "$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + ="},
        {0x1010, 0x30, 0, 0, 0, ""},
    };
    const std::string packed = PackFrameData(entries);
    const std::optional<std::vector<FrameDataEntry>> read = UnpackFrameData(BytesOf(packed));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FrameDataEntry& got = (*read)[i];
        EXPECT_EQ(std::tie(got.rvaStart, got.codeSize, got.localSize, got.paramsSize,
                           got.savedRegsSize, got.program),
                  std::tie(entries[i].rvaStart, entries[i].codeSize, entries[i].localSize,
                           entries[i].paramsSize, entries[i].savedRegsSize, entries[i].program))
            << i;
    }
    for (std::size_t size = 0; size < packed.size(); ++size) {
        EXPECT_FALSE(UnpackFrameData(BytesOf(packed.substr(0, size)))) << "cut at " << size;
    }
    EXPECT_FALSE(UnpackFrameData(BytesOf(packed + "x"))) << "a byte left over";
}

// The child opens the files itself, in their order: the parent learns which one it read, why the
// ones before it did not open, and the names.
TEST(SymbolizeApart, ReadsTheFirstFileThatOpensInTheChild) {
    const std::string debug = testing::EnginePath("mingw_x64.debug");
    const std::optional<std::uint32_t> crash = testing::FindCode(
        **DebugInfo::Open(debug),
        *formats::PeImage::Parse(testing::ReadBytes(testing::EnginePath("mingw_x64_stripped.dll")),
                                 formats::PeImage::Layout::kFile),
        {"Store", "Fault", "Crash"});
    ASSERT_TRUE(crash);

    const formats::Result<SymbolizedFile> found =
        SymbolizeApart({"/no/such.debug", debug}, {*crash, 0}, {});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->read, 1u);
    EXPECT_EQ(found->failures, std::vector<std::string>{"cannot read /no/such.debug"});
    ASSERT_EQ(found->answers.size(), 2u);
    ASSERT_FALSE(found->answers[0].chain.empty());
    EXPECT_EQ(found->answers[0].chain.back().function, "engine::Crash(int volatile*, int)");
    EXPECT_TRUE(found->answers[1].chain.empty()) << "the headers are no function's";

    const formats::Result<SymbolizedFile> none = SymbolizeApart({"/no/such.pdb"}, {*crash}, {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->read, std::nullopt);
    EXPECT_EQ(none->failures, std::vector<std::string>{"cannot read /no/such.pdb"});

    const formats::Result<SymbolizedFile> stopped =
        SymbolizeApart({debug}, {*crash}, {std::chrono::milliseconds(0), 1 << 20});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "reading it took longer than 0 ms");
}

TEST(ReadFrameDataApart, GivesWhatThePdbHoldsAndNothingForWhatIsNoPdb) {
    const formats::Result<std::vector<FrameDataEntry>> direct =
        ReadPdbFrameData(testing::ReadBytes(FPO_FIXTURE_PDB));
    ASSERT_TRUE(direct) << direct.error();
    ASSERT_FALSE(direct->empty());
    const formats::Result<std::vector<FrameDataEntry>> apart =
        ReadFrameDataApart(FPO_FIXTURE_PDB, {});
    ASSERT_TRUE(apart) << apart.error();
    ASSERT_EQ(apart->size(), direct->size());
    for (std::size_t i = 0; i < direct->size(); ++i) {
        EXPECT_EQ((*apart)[i].rvaStart, (*direct)[i].rvaStart) << i;
        EXPECT_EQ((*apart)[i].program, (*direct)[i].program) << i;
    }
    for (const std::string& path :
         {std::string("/no/such.pdb"), testing::EnginePath("mingw_x64.dll")}) {
        const formats::Result<std::vector<FrameDataEntry>> none = ReadFrameDataApart(path, {});
        ASSERT_TRUE(none) << path << ": " << none.error();
        EXPECT_TRUE(none->empty()) << path;
    }
}

}  // namespace
}  // namespace crashreport
