// The reader's child process: whatever it does, the answer comes within its limits. Stand-in
// readers are small shell programs.
#include "collector/reader_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace collector {
namespace {

using Outcome = ReaderRun::Outcome;

ReaderRun RunShell(const std::string& script, ReaderLimits limits = {}) {
    return RunReader({"/bin/sh", "-c", script}, limits);
}

TEST(ReaderProcess, GivesTheOutputAndExitCode) {
    const ReaderRun run = RunShell("echo '{\"a\": 1}'; echo why >&2; exit 1");
    EXPECT_EQ(run.outcome, Outcome::kExited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "{\"a\": 1}\n");
    EXPECT_EQ(run.Describe(), "the reader exited with 1: why");
}

TEST(ReaderProcess, AReaderThatHangsIsKilledWithWhatItStarted) {
    ReaderLimits limits;
    limits.wallTime = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the output open: only killing the group ends the wait.
    const ReaderRun run = RunShell("sleep 30 & sleep 30", limits);
    EXPECT_EQ(run.outcome, Outcome::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReaderProcess, AReaderThatCrashesIsReportedBySignal) {
    const ReaderRun run = RunShell("kill -SEGV $$");
    EXPECT_EQ(run.outcome, Outcome::kSignalled);
    EXPECT_EQ(run.signal, SIGSEGV);
}

TEST(ReaderProcess, TheChildsLimitsAreSet) {
    ReaderLimits limits;
    limits.cpuSeconds = 7;
    limits.addressSpaceBytes = std::uint64_t{512} << 20;
    const ReaderRun run = RunShell("ulimit -t; ulimit -v", limits);
    EXPECT_EQ(run.outcome, Outcome::kExited);
    EXPECT_EQ(run.output, "7\n524288\n");
}

TEST(ReaderProcess, AReaderThatAllocatesPastItsLimitFailsAlone) {
    ReaderLimits limits;
    limits.addressSpaceBytes = std::uint64_t{64} << 20;
    // awk builds a string of 256 MiB by doubling.
    const ReaderRun run = RunReader(
        {"/usr/bin/awk", "BEGIN { s = \"x\"; for (i = 0; i < 28; i++) s = s s; print length(s) }"},
        limits);
    EXPECT_FALSE(run.outcome == Outcome::kExited && run.exitCode == 0) << run.output;
}

TEST(ReaderProcess, OutputPastItsBoundStopsTheReader) {
    ReaderLimits limits;
    limits.outputBytes = 1000;
    const ReaderRun run = RunShell("yes", limits);
    EXPECT_EQ(run.outcome, Outcome::kOutputTooLarge);
    EXPECT_EQ(run.output.size(), 1000u);
}

TEST(ReaderProcess, AProgramThatIsNotThereIsNotStarted) {
    EXPECT_EQ(RunReader({"/nonexistent/reader"}, {}).outcome, Outcome::kNotStarted);
}

}  // namespace
}  // namespace collector
