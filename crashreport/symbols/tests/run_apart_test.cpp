// The child process and its limits: an answer comes back whole, and a child that hangs, floods,
// dies or cannot be started is said to, within its limits.
#include "crashreport/symbols/run_apart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace crashreport {
namespace {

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

// A program run apart answers through its standard output and is held to the same limits; one that
// cannot be started says so rather than passing for a damaged file.
TEST(RunProgramApart, GivesTheProgramsOutputOrWhyThereIsNone) {
    const ChildLimits limits{std::chrono::milliseconds(300), 1 << 20};
    const struct {
        std::vector<std::string> command;
        std::optional<std::string> output;
        std::string error;
    } cases[] = {
        {{"/bin/sh", "-c", "printf yes"}, "yes", ""},
        {{"/bin/sh", "-c", "exec sleep 60"}, std::nullopt, "reading it took longer than 300 ms"},
        {{"/bin/sh", "-c", "head -c 2000000 /dev/zero"},
         std::nullopt,
         "its reader sent more than 1048576 bytes"},
        {{"/bin/sh", "-c", "exit 3"}, std::nullopt, "it is damaged"},
        {{"/no/such/program"}, std::nullopt, "its reader could not be started"},
    };
    for (const auto& c : cases) {
        const formats::Result<std::string> ran = RunProgramApart(c.command, limits);
        EXPECT_EQ(ran ? std::optional<std::string>(*ran) : std::nullopt, c.output)
            << c.command.back();
        EXPECT_EQ(ran ? "" : ran.error(), c.error) << c.command.back();
    }
}

}  // namespace
}  // namespace crashreport
