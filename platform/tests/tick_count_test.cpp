/*
 * Checks that a wrapping 32-bit tick count is extended to 64 bits, first with single steps from a
 * table, then with a long run that feeds each result back in as the next state.
 */
#include "platform/tick_count.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ExtendTickCount, CarriesEachWrapIntoTheHighHalf) {
    struct Case {
        std::uint64_t state;
        std::uint32_t now;
        std::uint64_t expected;
    };
    // A smaller low half means a wrap, so an equal one must not add to the high half. The last row
    // carries into the top bit.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1000, 1000},
        {1000, 1000, 1000},                                  // asked twice in one tick
        {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 5, 0x100000005ull},                    // the first wrap
        {0x100000005ull, 7, 0x100000007ull},
        {0x1FFFFFFFFull, 3, 0x200000003ull},                 // the second wrap
        {0x7FFFFFFFFFFFFF00ull, 0x10, 0x8000000000000010ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ExtendTickCount(c.state, c.now), c.expected)
            << std::hex << c.state << " then " << c.now;
    }
}

TEST(ExtendTickCount, NeverGoesBackOverManyWraps) {
    std::uint64_t count = 0;
    // The step is just under a quarter of the 32-bit range, so no wrap is skipped between two
    // readings; the high half reaches 9.
    for (std::uint64_t elapsed = 0; elapsed < 10 * 0x100000000ull; elapsed += 0x3FFFFFFF) {
        const std::uint64_t next = platform::ExtendTickCount(count, static_cast<std::uint32_t>(elapsed));
        ASSERT_EQ(next, elapsed);
        count = next;
    }
}

}  // namespace
