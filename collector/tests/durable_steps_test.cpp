// The order in which an upload becomes durable: written aside, flushed, renamed, its folder
// flushed, its row committed with synchronous=FULL, then answered. The store's step hook names the
// steps; the flushes themselves are watched where they happen, at fsync and fdatasync, which this
// test program defines over the C library's (SQLite's calls come here too), so that a step named
// but not done shows.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "collector/store.h"
#include "formats/testing/dump_builder.h"

namespace {

std::mutex timelineMutex;
bool recording = false;
std::vector<std::string> timeline;

void Note(const std::string& entry) {
    std::lock_guard lock(timelineMutex);
    if (recording) timeline.push_back(entry);
}

void NoteFlush(int fd) {
    char path[4096];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    Note("flushed " + (length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "?"));
}

}  // namespace

extern "C" int fsync(int fd) {
    NoteFlush(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    NoteFlush(fd);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace collector {
namespace {

namespace fs = std::filesystem;

std::string StepName(const DurableStep& step) {
    switch (step.kind) {
    case StepKind::kCreate:
        return "create " + step.path;
    case StepKind::kWrite:
        return "write " + step.path;
    case StepKind::kFlushFile:
        return "flush " + step.path;
    case StepKind::kRename:
        return "rename " + step.path;
    case StepKind::kFlushFolder:
        return "flush folder " + step.path;
    case StepKind::kCommit:
        return "commit " + step.path + " synchronous=" + std::to_string(step.synchronous);
    }
    return "?";
}

TEST(DurableSteps, AnUploadIsAnsweredOnlyOnceItsDumpItsNameAndItsRowAreOnTheDisk) {
    const fs::path directory =
        fs::temp_directory_path() / ("collector-steps-test-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    const std::string data = fs::canonical(directory).string();
    {
        Store store(data, {}, [](const DurableStep& step) {
            Note(StepName(step));
            return 0;
        });
        auto begun = store.BeginDump();
        {
            std::lock_guard lock(timelineMutex);
            recording = true;
        }
        IncomingDump& dump = *std::get<std::unique_ptr<IncomingDump>>(begun);
        ASSERT_EQ(dump.Append(formats::testing::BuildTypicalDump().bytes), std::nullopt);
        const auto added = store.Add({"127.0.0.1", {}}, dump, 100);
        Note("answer");
        {
            std::lock_guard lock(timelineMutex);
            recording = false;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(added));
        const std::string id = std::get<std::string>(added);
        const std::string dumps = data + "/dumps";
        const std::string aside = dumps + "/" + id + ".dmp.partial";
        const std::string database = data + "/reports.sqlite";
        // SQLite may flush its log more than once in a commit: one line for a run of them.
        std::vector<std::string> seen;
        for (const std::string& entry : timeline) {
            if (seen.empty() || seen.back() != entry) seen.push_back(entry);
        }
        const std::vector<std::string> expected = {
            "write " + aside,
            "flush " + aside,
            "flushed " + aside,
            "rename " + aside,
            "flush folder " + dumps,
            "flushed " + dumps,
            "commit " + database + " synchronous=2",  // FULL: the commit flushes the log
            "flushed " + database + "-wal",
            "answer",
        };
        EXPECT_EQ(seen, expected);
    }
    fs::remove_all(directory);
}

}  // namespace
}  // namespace collector
