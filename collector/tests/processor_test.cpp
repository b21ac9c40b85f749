// Processing: the reader's answer becomes the report's state, signature and symbol status, and a
// reader that stalls, crashes or says the dump is damaged fails that report alone. The readers are
// small shell programs that answer by what the dump holds.
#include "collector/processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "formats/testing/dump_builder.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// The last argument is the dump; a marker in it picks the answer.
constexpr char kReader[] = R"(#!/bin/sh
for dump; do :; done
if grep -q STALL "$dump"; then exec sleep 60; fi
if grep -q CRASH "$dump"; then kill -SEGV $$; fi
if grep -q DAMAGED "$dump"; then echo "the dump is cut short" >&2; exit 1; fi
if grep -q GARBLED "$dump"; then echo "not json"; exit 0; fi
symbols=$3
if [ -e "$symbols/game.debug" ]; then debug='"/s/game.debug"'; function='"Hit"'; else debug=null; function=null; fi
cat <<JSON
{"crashing_thread": {"frames": [
  {"pc": "0x1", "module": "ntdll.dll", "module_offset": "0x10", "function": null, "inlined": []},
  {"pc": "0x2", "module": "game.dll", "module_offset": "0x2416", "function": $function, "inlined": []}]},
 "modules": [{"name": "game.dll", "build_id": "85549c90ea0c9d181081d0bc70775301",
              "debug_file": $debug, "image": "dump"}]}
JSON
)";

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ =
            fs::temp_directory_path() / ("collector-processor-test-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        reader_ = (directory_ / "reader").string();
        std::ofstream(reader_) << kReader;
        ::chmod(reader_.c_str(), 0755);
        store_ = std::make_unique<Store>((directory_ / "data").string());
    }
    void TearDown() override {
        store_.reset();
        fs::remove_all(directory_);
    }

    std::string Add(const std::string& marker) {
        std::vector<std::uint8_t> dump = formats::testing::BuildTypicalDump().bytes;
        dump.insert(dump.end(), marker.begin(), marker.end());
        auto begun = store_->BeginDump();
        IncomingDump& incoming = *std::get<std::unique_ptr<IncomingDump>>(begun);
        EXPECT_EQ(incoming.Append(dump), std::nullopt);
        const auto added = store_->Add({"127.0.0.1", {}}, incoming, 100);
        return std::get<std::string>(added);
    }
    ProcessorSettings Settings() const {
        ProcessorSettings settings;
        settings.readerProgram = reader_;
        settings.limits.wallTime = std::chrono::milliseconds(1500);
        return settings;
    }

    fs::path directory_;
    std::string reader_;
    std::unique_ptr<Store> store_;
};

TEST_F(ProcessorTest, EachReportGetsItsAnswerAndAStalledReaderHoldsUpOnlyItsOwn) {
    const std::string stalled = Add("STALL");
    const std::string crashed = Add("CRASH");
    const std::string damaged = Add("DAMAGED");
    const std::string garbled = Add("GARBLED");
    const std::string good = Add("");
    Processor processor(*store_, Settings());
    ASSERT_TRUE(processor.WaitIdle(std::chrono::seconds(30)));
    struct Expected {
        std::string id;
        ReportState state;
        std::string signature;
        std::string failure;
    };
    const Expected expected[] = {
        {stalled, ReportState::kFailed, kReaderFailedSignature, "time"},
        {crashed, ReportState::kFailed, kReaderFailedSignature, "signal 11"},
        {damaged, ReportState::kFailed, kUnreadableSignature, "the dump is cut short"},
        {garbled, ReportState::kFailed, kReaderFailedSignature, "not a JSON object"},
        {good, ReportState::kProcessed, "game.dll+0x2416", ""},
    };
    for (const Expected& e : expected) {
        const auto report = store_->Find(e.id);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->state, e.state) << e.signature;
        EXPECT_EQ(report->signature, e.signature);
        EXPECT_NE(report->failure.find(e.failure), std::string::npos) << report->failure;
    }
    EXPECT_TRUE(store_->Find(good)->symbolsMissing);
}

TEST_F(ProcessorTest, NewSymbolsHaveTheReportsThatLackedThemReadAgain) {
    const std::string id = Add("");
    Processor processor(*store_, Settings());
    ASSERT_TRUE(processor.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(store_->Find(id)->signature, "game.dll+0x2416");
    std::ofstream(fs::path(store_->SymbolsDirectory()) / "game.debug") << "debug";
    processor.SymbolsAdded();
    ASSERT_TRUE(processor.WaitIdle(std::chrono::seconds(30)));
    const auto report = store_->Find(id);
    EXPECT_EQ(report->signature, "game.dll!Hit");
    EXPECT_FALSE(report->symbolsMissing);
    EXPECT_EQ(store_->Groups(1).total, 1);
}

}  // namespace
}  // namespace collector
