// Names from dumps and debug files on their way out: escaped in the text, valid UTF-8 in the JSON,
// and never able to forge a line of the page.
#include "crashreport/output/json_writer.h"
#include "crashreport/output/printable.h"
#include "crashreport/output/report_text.h"

#include <gtest/gtest.h>

#include <string>

namespace crashreport {
namespace {

TEST(Printable, EscapesControlsAndStrayBytesAndKeepsPathsAndUtf8AsTheyAre) {
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"C:\\Windows\\System32\\ntdll.dll", "C:\\Windows\\System32\\ntdll.dll"},
        {"\x1b[2Jevil.dll", "\\x1b[2Jevil.dll"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1 csi \xc2\x9b", "c1 csi \\xc2\\x9b"},  // U+009B, a terminal's CSI
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
        {"stray \xff \x80", "stray \\xff \\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        // A backslash before `x` is itself escaped, so `\x1b` in a name does not read as ESC.
        {"C:\\x1b.dll", "C:\\x5cx1b.dll"},
        {"\\\x1b", "\\\\x1b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.raw), c.shown) << c.raw;
    }
}

TEST(JsonString, IsValidUtf8WithControlsEscapedWhateverTheBytes) {
    const struct {
        std::string raw;
        std::string json;
    } cases[] = {
        {"C:\\a \"b\"", "\"C:\\\\a \\\"b\\\"\""},
        {"\x1b[31m\n", "\"\\u001b[31m\\u000a\""},
        {"del\x7f c1\xc2\x9b", "\"del\\u007f c1\\u009b\""},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonString(c.raw), c.json) << c.raw;
    }
}

TEST(FormatReport, ShowsNoRawControlCharacterAndNoForgedFrameLine) {
    Report report;
    report.dumpPath = "crash.dmp";
    report.exception = "access violation";
    report.crashing.id = 1;
    report.crashing.frames = {{FoundBy::kContext,
                               0x401000,
                               "\x1b]0;owned\x07"
                               "evil.dll\n  #1  kernel32.dll+0x10  [context]",
                               0x1000,
                               {{"f\tn", "a\rb.cpp", 3}},
                               std::nullopt}};
    report.modules.resize(1);
    report.modules[0].name = report.crashing.frames[0].module;
    report.modules[0].base = 0x400000;
    report.modules[0].size = 0x2000;
    report.notes = {"note with\nnewline"};
    const std::string page = FormatReport(report);
    for (const char c : page) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    }
    EXPECT_NE(page.find("  #0  \\x1b]0;owned\\x07evil.dll\\x0a  #1  kernel32.dll+0x10  "
                        "[context]!f\\x09n (a\\x0db.cpp:3)  [context]\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("\n  #1"), std::string::npos) << page;
    EXPECT_NE(page.find("  note with\\x0anewline\n"), std::string::npos) << page;
}

}  // namespace
}  // namespace crashreport
