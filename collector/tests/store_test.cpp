// The store: what is kept is whole, what an interrupted upload left is cleared on opening, a full
// disk keeps nothing, and groups count what they hold.
#include "collector/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "formats/testing/dump_builder.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ =
            fs::temp_directory_path() / ("collector-store-test-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    static Upload MakeUpload(const std::string& version, const std::string& guid) {
        return {"127.0.0.1",
                {{"prod", "Tiv"}, {"ver", version}, {"guid", guid}},
                formats::testing::BuildTypicalDump().bytes};
    }
    static std::string Added(Store& store, const Upload& upload, std::int64_t now) {
        auto added = store.Add(upload, now);
        EXPECT_TRUE(std::holds_alternative<std::string>(added));
        return std::holds_alternative<std::string>(added) ? std::get<std::string>(added) : "";
    }
    std::vector<std::string> Dumps() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_ / "dumps")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory_;
};

TEST_F(StoreTest, AReportIsKeptWithItsFieldsAndDumpAndWaitsForTheReader) {
    Store store(directory_.string());
    EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all);
    const Upload upload = MakeUpload("1.0.0", "install-a");
    const std::string id = Added(store, upload, 1765800000);
    ASSERT_TRUE(IsReportId(id));
    const auto report = store.Find(id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, ReportState::kPending);
    EXPECT_EQ(report->fields.size(), 3u);
    EXPECT_EQ(report->fields[1].value, "1.0.0");
    EXPECT_EQ(report->dumpSize, static_cast<std::int64_t>(upload.dump.size()));
    EXPECT_EQ(fs::file_size(store.DumpPath(id)), upload.dump.size());
    EXPECT_EQ(store.Pending(), (std::vector<PendingReport>{{id, "127.0.0.1", "install-a"}}));
}

TEST_F(StoreTest, OpeningClearsWhatAnInterruptedUploadLeftAndKeepsTheRest) {
    std::string kept;
    {
        Store store(directory_.string());
        kept = Added(store, MakeUpload("1", "a"), 100);
        const std::string lost = Added(store, MakeUpload("1", "b"), 101);
        fs::remove(store.DumpPath(lost));  // a row whose dump is gone
    }
    // A dump renamed into place whose row was never committed, and one still being written.
    std::ofstream(directory_ / "dumps" / "0123456789abcdef0123456789abcdef.dmp") << "MDMP";
    std::ofstream(directory_ / "dumps" / "fedcba9876543210fedcba9876543210.dmp.partial") << "MD";
    fs::create_directories(directory_ / "incoming" / "symbols-12345678" / "x");
    Store store(directory_.string());
    EXPECT_EQ(Dumps(), std::vector<std::string>{kept + ".dmp"});
    EXPECT_EQ(store.Count(), 1);
    EXPECT_TRUE(store.Find(kept));
    EXPECT_TRUE(fs::is_empty(directory_ / "incoming"));
}

TEST_F(StoreTest, AFullDiskKeepsNothingAndSaysSo) {
    for (int error : {ENOSPC, EDQUOT, EFBIG, EIO}) {
        int calls = 0;
        Store store(directory_.string(),
                    [&](const std::string&) { return ++calls == 2 ? error : 0; });
        const std::string first = Added(store, MakeUpload("1", "a"), 100);
        const auto refused = store.Add(MakeUpload("1", "b"), 101);
        ASSERT_TRUE(std::holds_alternative<WriteFailure>(refused));
        EXPECT_EQ(std::get<WriteFailure>(refused).NoRoom(), error != EIO) << error;
        EXPECT_EQ(store.Count(), 1);
        EXPECT_EQ(Dumps(), std::vector<std::string>{first + ".dmp"});
        fs::remove_all(directory_);
    }
}

TEST_F(StoreTest, GroupsCountReportsInstallationsVersionsAndDays) {
    Store store(directory_.string());
    const std::int64_t day = 86400 * 20000;
    const std::string a = Added(store, MakeUpload("1.0", "install-a"), day + 10);
    const std::string b = Added(store, MakeUpload("1.1", "install-a"), day + 20);
    const std::string c = Added(store, MakeUpload("1.1", "install-b"), day + 86400);
    const std::string d = Added(store, MakeUpload("1.1", ""), day + 86400 * 2);
    for (const std::string& id : {a, b, c}) store.SetProcessed(id, "game.dll!Hit", "{}", false);
    store.SetFailed(d, "reader failed", "killed");
    const auto groups = store.Groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].signature, "reader failed");  // most recently seen first
    const GroupSummary& hit = groups[1];
    EXPECT_EQ(hit.groupId, GroupIdOf("game.dll!Hit"));
    EXPECT_EQ(hit.count, 3);
    EXPECT_EQ(hit.installations, 2);
    EXPECT_EQ(hit.firstSeen, day + 10);
    EXPECT_EQ(hit.lastSeen, day + 86400);
    EXPECT_EQ(hit.versions, (std::vector<std::string>{"1.0", "1.1"}));
    const auto days = store.GroupDays(hit.groupId);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].count, 2);
    EXPECT_EQ(days[1].count, 1);
    EXPECT_EQ(store.GroupReports(hit.groupId).front().id, c);
}

TEST_F(StoreTest, ReportsThatLackedSymbolsWaitAgainInTheirOldGroup) {
    Store store(directory_.string());
    const std::string lacking = Added(store, MakeUpload("1", "a"), 100);
    const std::string whole = Added(store, MakeUpload("1", "a"), 101);
    store.SetProcessed(lacking, "game.dll+0x10", "{}", true);
    store.SetProcessed(whole, "game.dll!Hit", "{}", false);
    const std::string waiting = Added(store, MakeUpload("1", "a"), 102);
    const std::vector<PendingReport> both = {{lacking, "127.0.0.1", "a"},
                                             {waiting, "127.0.0.1", "a"}};
    EXPECT_EQ(store.RequeueMissingSymbols(), both);
    EXPECT_EQ(store.Pending(), both);
    EXPECT_EQ(store.Find(lacking)->groupId, GroupIdOf("game.dll+0x10"));
    EXPECT_EQ(store.Groups().size(), 2u);
}

}  // namespace
}  // namespace collector
