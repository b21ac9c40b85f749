// The symbolizing child's answers, both ways: what the child packs, the parent reads back whole,
// and bytes that do not hold the answers asked for read as nothing.
#include "crashreport/symbols/symbolizing_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace crashreport {
namespace {

formats::Bytes BytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SymbolizingChild, WhatTheChildPacksReadsBackAndNothingElseDoes) {
    const std::vector<Symbolized> answers = {
        {{{"Fault", "/src/engine.cpp", 19}, {"Crash", "/src/engine.cpp", 35}}, 0x1400},
        {{}, std::nullopt},
        {{{"", "crt.c", 0}}, std::nullopt},
        {{{"wmain", "", 0}}, 0},
    };
    const std::string packed = PackAnswers(answers);
    const std::optional<std::vector<Symbolized>> read = UnpackAnswers(BytesOf(packed), 4);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ((*read)[i].functionStart, answers[i].functionStart) << i;
        ASSERT_EQ((*read)[i].chain.size(), answers[i].chain.size()) << i;
        for (std::size_t n = 0; n < answers[i].chain.size(); ++n) {
            EXPECT_EQ((*read)[i].chain[n].function, answers[i].chain[n].function) << i;
            EXPECT_EQ((*read)[i].chain[n].file, answers[i].chain[n].file) << i;
            EXPECT_EQ((*read)[i].chain[n].line, answers[i].chain[n].line) << i;
        }
    }

    EXPECT_FALSE(UnpackAnswers(BytesOf(packed), 5)) << "an answer short";
    EXPECT_FALSE(UnpackAnswers(BytesOf(packed), 3)) << "an answer left over";
    for (std::size_t size = 0; size < packed.size(); ++size) {
        EXPECT_FALSE(UnpackAnswers(BytesOf(packed.substr(0, size)), 4)) << "cut at " << size;
    }
    EXPECT_TRUE(UnpackAnswers({}, 0));
}

// A child that hangs or floods is killed at its limit, so one debug file cannot hold up the report;
// the test program's TIMEOUT catches a limit that does not hold.
TEST(RunApart, GivesTheChildsAnswerOrWhyThereIsNone) {
    const ChildLimits limits{std::chrono::milliseconds(300), 1 << 20};
    const formats::Result<std::string> answered =
        RunApart([] { return std::string("yes"); }, limits);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, "yes");

    const auto started = std::chrono::steady_clock::now();
    const formats::Result<std::string> hung = RunApart(
        []() -> std::string {
            for (;;) {
                ::pause();
            }
        },
        limits);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "reading it took longer than 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    const formats::Result<std::string> flooded =
        RunApart([] { return std::string(std::size_t{4} << 20, 'x'); }, limits);
    ASSERT_FALSE(flooded);
    EXPECT_EQ(flooded.error(), "its reader sent more than 1048576 bytes");

    const formats::Result<std::string> died = RunApart([]() -> std::string { ::_exit(3); }, limits);
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error(), "it is damaged");
}

}  // namespace
}  // namespace crashreport
