#include "faultkeep/other_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faultkeep/tests/fake_tool_platform.h"

namespace faultkeep {
namespace {

using testing::FakeToolPlatform;

constexpr std::uint32_t kCrashed = 0x1f4;
constexpr std::uint64_t kCrashStart = 133'000'000'000'000'000;

TEST(DoneMarkName, NamesTheCrashedProcessByIdAndStartAndTheTool) {
    EXPECT_EQ(DoneMarkName(0x1f4, 0x1d2a3b4c5d6e7f8, 0x700),
              L"Local\\faultkeep-done-0x1f4-0x1d2a3b4c5d6e7f8-0x700");
    EXPECT_NE(DoneMarkName(0x1f4, 1, 0x700), DoneMarkName(0x1f4, 2, 0x700)) << "a reused id";
    EXPECT_NE(DoneMarkName(0x1f4, 1, 0x700), DoneMarkName(0x1f4, 1, 0x704)) << "another tool";
}

TEST(AwaitOtherTools, WaitsForEachToolOfTheCrashUntilItIsDoneOrTheBoundPasses) {
    constexpr int kNever = -1;
    struct Tool {
        std::uint32_t id;
        std::optional<std::uint64_t> started;
        int doneAfterLooks;  // how many looks pass before it leaves its mark; kNever
    };
    const struct {
        const char* name;
        std::vector<Tool> tools;
        bool allDone;
        std::uint32_t waitedMs;
    } cases[] = {
        {"alone", {}, true, 0},
        {"another already done", {{0x704, kCrashStart + 5, 0}}, true, 0},
        {"another done after three looks",
         {{0x704, kCrashStart + 5, 3}},
         true,
         3 * kOtherToolsLookMs},
        {"one started before this tool got going: not yet running its own code",
         {{0x704, kCrashStart + 5, 1}, {0x708, std::nullopt, 40}},
         true,
         40 * kOtherToolsLookMs},
        {"a tool of an earlier process with the crashed process's id",
         {{0x704, kCrashStart - 1, kNever}},
         true,
         0},
        {"one that never finishes, whose start does not read",
         {{0x704, std::nullopt, kNever}},
         false,
         kOtherToolsWaitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolPlatform platform;
        int looks = 0;
        const auto markDone = [&] {
            for (const Tool& tool : c.tools) {
                if (tool.doneAfterLooks == looks) {
                    platform.marks.insert(DoneMarkName(kCrashed, kCrashStart, tool.id));
                }
            }
        };
        markDone();
        platform.duringSleep = [&] {
            ++looks;
            markDone();
        };
        for (const Tool& tool : c.tools) {
            platform.otherTools.push_back(ToolProcess{tool.id, tool.started});
        }
        EXPECT_EQ(AwaitOtherTools(platform, kCrashed, kCrashStart), c.allDone);
        EXPECT_EQ(platform.milliseconds, c.waitedMs);
        EXPECT_EQ(platform.marks.count(DoneMarkName(kCrashed, kCrashStart, platform.processId)), 1u)
            << "its own mark, for the others";
    }
}

}  // namespace
}  // namespace faultkeep
