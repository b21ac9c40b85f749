#include "faultkeep/dump_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faultkeep {
namespace {

// A dbghelp that accepts only the flags in `accepted`, as MiniDumpWriteDump does: any other flag
// makes it fail with ERROR_INVALID_PARAMETER.
struct Dbghelp {
    std::uint32_t accepted;
    std::vector<std::uint32_t> asked;

    Expected<void> Write(std::uint32_t type) {
        asked.push_back(type);
        if ((type & ~accepted) != 0) {
            return SystemError(87);  // ERROR_INVALID_PARAMETER
        }
        return {};
    }
};

// dbghelp's MINIDUMP_TYPE values, written out rather than taken from the code under test: unloaded
// modules, indirectly referenced memory and thread information, then without thread information,
// then a normal dump.
const std::vector<std::uint32_t> kExpectedTypes = {0x1060, 0x0060, 0x0000};

TEST(WriteFirstAccepted, EachDbghelpGetsTheFullestDumpItAccepts) {
    constexpr std::uint32_t kDbghelp61 = 0x0FFF;  // lacks thread information and what is newer
    constexpr std::uint32_t kDbghelp51 = 0x001F;  // XP's own: not even unloaded modules
    constexpr std::uint32_t kModern = 0x01FFFFFF;
    struct Case {
        const char* label;
        std::uint32_t accepted;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"current dbghelp", kModern, 1},
        {"dbghelp 6.1", kDbghelp61, 2},
        {"XP's dbghelp 5.1", kDbghelp51, 3},
    };
    for (const Case& c : cases) {
        Dbghelp dbghelp{c.accepted, {}};
        const Expected<std::uint32_t> written =
            WriteFirstAccepted([&](std::uint32_t type) { return dbghelp.Write(type); });
        ASSERT_TRUE(written) << c.label;
        EXPECT_EQ(*written, kExpectedTypes[c.attempts - 1]) << c.label;
        EXPECT_EQ(dbghelp.asked, std::vector<std::uint32_t>(kExpectedTypes.begin(),
                                                            kExpectedTypes.begin() + c.attempts))
            << c.label;
    }
}

TEST(WriteFirstAccepted, EveryTypeIsTriedBeforeGivingUpWithTheLastFailure) {
    std::vector<std::uint32_t> asked;
    const Expected<std::uint32_t> written =
        WriteFirstAccepted([&](std::uint32_t type) -> Expected<void> {
            asked.push_back(type);
            return Failed(ExitCode::kDumpFailed,
                          L"the dump is not whole: attempt " + std::to_wstring(asked.size()));
        });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, L"the dump is not whole: attempt 3");
    EXPECT_EQ(asked, kExpectedTypes);
}

}  // namespace
}  // namespace faultkeep
