// The service's small parts: the token file, the comparison of secrets, HTML escaping, the
// per-address bucket, the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "collector/html.h"
#include "collector/options.h"
#include "collector/rate_limit.h"
#include "collector/token.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// A fresh folder for token files.
class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("collector-token-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }
    std::string Path(const std::string& name) const { return (directory_ / name).string(); }
    // Writes `text` to a file of mode `mode`; returns its path.
    std::string Written(const std::string& text, mode_t mode) const {
        const std::string path = Path("written");
        std::ofstream(path) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

private:
    fs::path directory_;
};

TEST_F(TokenFile, AMissingFileGetsARandomTokenOfMode0600AndIsReadBackAfter) {
    const std::string path = Path("token");
    const std::string made = LoadOrCreateToken(path);
    EXPECT_EQ(made.size(), 64u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadOrCreateToken(path), made);
    EXPECT_NE(LoadOrCreateToken(Path("other")), made);
    const std::string chosen = "a-token-chosen-by-hand-long-enough-for-128-bits";
    std::ofstream(path) << "  " << chosen << " \n";
    EXPECT_EQ(LoadOrCreateToken(path), chosen);
    std::ofstream(path) << "\n";
    EXPECT_THROW(LoadOrCreateToken(path), std::runtime_error);
}

TEST_F(TokenFile, AFileOthersMayReadOrWriteOrAShortTokenIsRefusedWithTheReason) {
    const std::string longest(64, '7');
    const std::string shortest(kShortestToken, 'x');
    struct Case {
        std::string text;
        mode_t mode;
        std::string refusal;  // a part of the message; empty when the token is taken
    };
    for (const Case& c : std::vector<Case>{
             {longest, 0600, ""},
             {longest, 0400, ""},
             {longest, 0700, ""},
             {longest, 0711, ""},  // others may run it, which tells nothing
             {shortest + "\n", 0600, ""},
             {longest, 0640, "mode 0640"},
             {longest, 0620, "mode 0620"},
             {longest, 0604, "mode 0604"},
             {longest, 0602, "mode 0602"},
             {longest, 0666, "mode 0666"},
             {"", 0644, "mode 0644"},  // the mode is told before what the file holds
             {shortest.substr(1), 0600, "31 characters long; a token needs 32 or more (128 bits)"},
             {" short \n" + longest, 0600, "5 characters long"},  // the first line only
             {"\n\n", 0600, "holds no token"},
         }) {
        const std::string path = Written(c.text, c.mode);
        try {
            const std::string token = LoadOrCreateToken(path);
            EXPECT_EQ(c.refusal, "") << c.text << " " << std::oct << c.mode;
            EXPECT_EQ(token, c.text.substr(0, c.text.find('\n')));
        } catch (const std::runtime_error& refused) {
            const std::string message = refused.what();
            EXPECT_NE(c.refusal, "") << message;
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(Token, TwoCollectorsStartedAtOnceOnOneFileAgreeOnOneToken) {
    const fs::path directory =
        fs::temp_directory_path() / ("collector-token-race-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    for (int round = 0; round < 300; ++round) {
        const std::string path = (directory / ("token-" + std::to_string(round))).string();
        auto load = [&path] {
            try {
                return LoadOrCreateToken(path);
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
        };
        std::string first, second;
        std::thread other([&] { first = load(); });
        second = load();
        other.join();
        ASSERT_EQ(first, second) << round;
    }
    // Nothing but the tokens is left: no file written aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 300);
    fs::remove_all(directory);
}

TEST(Token, SecretsCompareWhole) {
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abd", "abc"));
    EXPECT_FALSE(SameSecret("ab", "abc"));
    EXPECT_FALSE(SameSecret("abcabc", "abc"));
    EXPECT_FALSE(SameSecret("", "abc"));
    EXPECT_FALSE(SameSecret("abc", ""));
}

TEST(Html, EscapesEveryCharacterThatMeansSomething) {
    EXPECT_EQ(Escape("<script>alert('x' & \"y\")</script>"),
              "&lt;script&gt;alert(&#39;x&#39; &amp; &quot;y&quot;)&lt;/script&gt;");
    EXPECT_EQ(Escape(std::string("a\0b\x01", 4)),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(UtcTime(0), "1970-01-01 00:00:00 UTC");
}

TEST(RateLimit, ABurstThenTheSteadyRatePerAddress) {
    RateLimit limit(2, 60);  // one a second after the burst
    const auto start = RateLimit::Clock::now();
    EXPECT_TRUE(limit.Take("a", start));
    EXPECT_TRUE(limit.Take("a", start));
    EXPECT_FALSE(limit.Take("a", start));
    EXPECT_TRUE(limit.Take("b", start));  // another address has its own bucket
    EXPECT_FALSE(limit.Take("a", start + std::chrono::milliseconds(500)));
    EXPECT_TRUE(limit.Take("a", start + std::chrono::milliseconds(1600)));
    EXPECT_FALSE(limit.Take("a", start + std::chrono::milliseconds(1700)));
}

TEST(RateLimit, AnEmptyBucketTellsTheWholeSecondsUntilItHoldsOneAgain) {
    RateLimit guesses(5, 1);  // five at once, then one a minute
    const auto start = RateLimit::Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(guesses.TakeOrWait("a", start), std::chrono::seconds(0));
    using std::chrono::seconds;
    EXPECT_EQ(guesses.TakeOrWait("a", start), seconds(60));
    EXPECT_EQ(guesses.TakeOrWait("a", start + std::chrono::milliseconds(10500)), seconds(50));
    EXPECT_EQ(guesses.TakeOrWait("a", start + seconds(30)), seconds(30));
    EXPECT_EQ(guesses.TakeOrWait("a", start + std::chrono::milliseconds(59500)), seconds(1));
    EXPECT_EQ(guesses.TakeOrWait("b", start), seconds(0));
    EXPECT_EQ(guesses.TakeOrWait("a", start + seconds(60)), seconds(0));
    EXPECT_EQ(guesses.TakeOrWait("a", start + seconds(60)), seconds(60));  // a refusal took none
}

TEST(RateLimit, WhatIsGivenBackCanBeTakenAgainUpToTheBurst) {
    RateLimit guesses(2, 1);
    const auto start = RateLimit::Clock::now();
    EXPECT_TRUE(guesses.Take("a", start));
    guesses.GiveBack("a");  // the right token
    EXPECT_TRUE(guesses.Take("a", start));
    EXPECT_TRUE(guesses.Take("a", start));
    EXPECT_FALSE(guesses.Take("a", start));

    EXPECT_TRUE(guesses.Take("b", start));
    guesses.GiveBack("b");
    guesses.GiveBack("b");  // more than was taken fills no further than the burst
    EXPECT_TRUE(guesses.Take("b", start));
    EXPECT_TRUE(guesses.Take("b", start));
    EXPECT_FALSE(guesses.Take("b", start));
}

TEST(Options, ReadsTheCommandLineAndRefusesWhatItDoesNotKnow) {
    const auto parsed = ParseOptions(
        {"--listen", "0.0.0.0:0", "--data", "/d", "--max-dump-mib", "2", "--reader-seconds", "5",
         "--max-store-mib", "3", "--keep-days", "7", "--behind-tls", "--trusted-proxy", "::1",
         "--max-connections-per-address", "8"},
        "/r");
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.tokenFile, "/d/token");
    EXPECT_EQ(options.processor.readerProgram, "/r");
    EXPECT_EQ(options.server.upload.dumpBytes, 2u << 20);
    EXPECT_EQ(options.processor.limits.wallTime, std::chrono::seconds(5));
    EXPECT_TRUE(options.server.behindTls);
    EXPECT_EQ(options.server.http.trustedProxy, "::1");
    EXPECT_EQ(options.server.http.limits.connectionsPerAddress, 8u);
    EXPECT_EQ(options.store.maxBytes, std::uint64_t{3} << 20);
    EXPECT_EQ(options.store.keepDays, 7);
    const auto defaults = std::get<Options>(ParseOptions({}, "/r"));
    EXPECT_EQ(defaults.store.maxBytes, std::nullopt);  // a tenth of the free space, at opening
    EXPECT_EQ(defaults.store.keepDays, 90);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--listen", "nohost"},
                                                {"--listen", "h:70000"},
                                                {"--data"},
                                                {"--max-dump-mib", "0"},
                                                {"--max-dump-mib", "2x"},
                                                {"--trusted-proxy", "proxy.example"},
                                                {"--max-connections", "0"},
                                                {"--max-store-mib", "0"},
                                                {"--keep-days", "0"},
                                                {"--frobnicate", "1"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(ParseOptions(bad, "/r"))) << bad[0];
    }
}

}  // namespace
}  // namespace collector
