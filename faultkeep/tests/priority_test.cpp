#include "faultkeep/priority.h"

#include <gtest/gtest.h>

#include <optional>

namespace faultkeep {
namespace {

TEST(PriorityWhileDumping, AToolStartedBelowNormalRunsAtNormalAndNoneIsLowered) {
    // Windows' priority class values, written out.
    constexpr std::uint32_t kNormal = 0x0020;
    struct Case {
        const char* started;
        std::uint32_t startClass;
        std::optional<std::uint32_t> dumping;
    };
    const Case cases[] = {
        {"below normal, as the hand-off starts it", 0x4000, kNormal},
        {"idle", 0x0040, kNormal},
        {"normal", 0x0020, std::nullopt},
        {"above normal", 0x8000, std::nullopt},
        {"high", 0x0080, std::nullopt},
        {"realtime", 0x0100, std::nullopt},
        {"unreadable: GetPriorityClass failed", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PriorityWhileDumping(c.startClass), c.dumping) << c.started;
    }
}

}  // namespace
}  // namespace faultkeep
