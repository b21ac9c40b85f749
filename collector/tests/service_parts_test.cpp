// The service's small parts: the token file, the comparison of secrets, HTML escaping, the
// per-address bucket, the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "collector/html.h"
#include "collector/options.h"
#include "collector/rate_limit.h"
#include "collector/token.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

TEST(Token, AMissingFileGetsARandomTokenOfMode0600AndIsReadBackAfter) {
    const fs::path directory =
        fs::temp_directory_path() / ("collector-token-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const std::string path = (directory / "token").string();
    const std::string made = LoadOrCreateToken(path);
    EXPECT_EQ(made.size(), 64u);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadOrCreateToken(path), made);
    EXPECT_NE(LoadOrCreateToken((directory / "other").string()), made);
    std::ofstream(path) << "  chosen-token \n";
    EXPECT_EQ(LoadOrCreateToken(path), "chosen-token");
    std::ofstream(path) << "\n";
    EXPECT_THROW(LoadOrCreateToken(path), std::runtime_error);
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

TEST(Options, ReadsTheCommandLineAndRefusesWhatItDoesNotKnow) {
    const auto parsed =
        ParseOptions({"--listen", "0.0.0.0:0", "--data", "/d", "--max-dump-mib", "2",
                      "--reader-seconds", "5", "--max-store-mib", "3", "--keep-days", "7"},
                     "/r");
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.host, "0.0.0.0");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.tokenFile, "/d/token");
    EXPECT_EQ(options.processor.readerProgram, "/r");
    EXPECT_EQ(options.server.upload.dumpBytes, 2u << 20);
    EXPECT_EQ(options.processor.limits.wallTime, std::chrono::seconds(5));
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
                                                {"--max-store-mib", "0"},
                                                {"--keep-days", "0"},
                                                {"--frobnicate", "1"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(ParseOptions(bad, "/r"))) << bad[0];
    }
}

}  // namespace
}  // namespace collector
