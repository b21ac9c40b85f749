#include "faultkeep/rename_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace faultkeep {
namespace {

using R = RenameResult;

TEST(ClassifyRenameError, SortsEachErrorIntoTakenBusyOrFailed) {
    // The Windows values, written out: the sorting must hold for the numbers the system gives.
    const std::pair<std::uint32_t, R> cases[] = {
        {80, R::kNameTaken},   // ERROR_FILE_EXISTS
        {183, R::kNameTaken},  // ERROR_ALREADY_EXISTS
        {32, R::kBusy},        // ERROR_SHARING_VIOLATION
        {33, R::kBusy},        // ERROR_LOCK_VIOLATION
        {5, R::kBusy},         // ERROR_ACCESS_DENIED
        {0, R::kFailed},
        {2, R::kFailed},    // ERROR_FILE_NOT_FOUND
        {3, R::kFailed},    // ERROR_PATH_NOT_FOUND
        {17, R::kFailed},   // ERROR_NOT_SAME_DEVICE
        {112, R::kFailed},  // ERROR_DISK_FULL
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(ClassifyRenameError(error), expected) << "error " << error;
    }
}

// Plays `results` in turn, the last one for ever after, and records what was asked.
struct Script {
    std::vector<R> results;
    std::vector<unsigned> attempts;
    unsigned slept = 0;

    RenameOutcome Run(unsigned first, unsigned last) {
        return RenameWithRetry(
            [&](unsigned attempt) {
                attempts.push_back(attempt);
                return results[std::min(attempts.size(), results.size()) - 1];
            },
            [&](unsigned milliseconds) { slept += milliseconds; }, first, last);
    }
};

TEST(RenameWithRetry, WaitsOutABusyFileUnderTheSameNameAndMovesOnFromATakenOne) {
    struct Case {
        const char* label;
        std::vector<R> results;
        unsigned first;
        RenameOutcome expected;
        std::vector<unsigned> attempts;
        unsigned slept;
    };
    const Case cases[] = {
        {"at once", {R::kDone}, 1, {R::kDone, 1}, {1}, 0},
        {"busy twice", {R::kBusy, R::kBusy, R::kDone}, 1, {R::kDone, 1}, {1, 1, 1}, 200},
        {"taken, then busy", {R::kNameTaken, R::kBusy, R::kDone}, 3, {R::kDone, 4}, {3, 4, 4}, 100},
        {"busy, then taken", {R::kBusy, R::kNameTaken, R::kDone}, 1, {R::kDone, 2}, {1, 1, 2}, 100},
        {"other failure", {R::kFailed}, 1, {R::kFailed, 1}, {1}, 0},
        {"every name taken", {R::kNameTaken}, 98, {R::kNameTaken, 100}, {98, 99, 100}, 0},
    };
    for (const Case& c : cases) {
        Script script{c.results, {}, 0};
        const RenameOutcome outcome = script.Run(c.first, 100);
        EXPECT_EQ(outcome.last, c.expected.last) << c.label;
        EXPECT_EQ(outcome.attempt, c.expected.attempt) << c.label;
        EXPECT_EQ(script.attempts, c.attempts) << c.label;
        EXPECT_EQ(script.slept, c.slept) << c.label;
    }
}

TEST(RenameWithRetry, GivesUpOnAFileThatStaysBusyWithinItsTimeBound) {
    Script script{{R::kBusy}, {}, 0};
    const RenameOutcome outcome = script.Run(1, 100);
    EXPECT_EQ(outcome.last, R::kBusy);
    EXPECT_EQ(script.attempts.size(), kBusyRetries + 1);
    EXPECT_EQ(script.slept, kBusyRetries * kBusyRetryMs);
    // Five seconds, as promised: enough for a scanner to let go, and the crashed process waits.
    EXPECT_EQ(script.slept, 5000u);
}

TEST(RenameWithRetry, BusyRetriesAreCountedAcrossNames) {
    // Busy on every second try: the bound holds over all names, not per name.
    Script script{{}, {}, 0};
    for (unsigned i = 0; i < 400; ++i) {
        script.results.push_back(i % 2 == 0 ? R::kBusy : R::kNameTaken);
    }
    const RenameOutcome outcome = script.Run(1, 1000);
    EXPECT_EQ(outcome.last, R::kBusy);
    EXPECT_EQ(script.slept, 5000u);
}

}  // namespace
}  // namespace faultkeep
