// The transport's pure parts: a multipart body read in pieces of every size, gzip decoded in
// pieces with its output bounded by the caller, forms and queries, the connection counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/http/connection_limits.h"
#include "collector/http/form.h"
#include "collector/http/inflate.h"
#include "collector/http/multipart.h"
#include "collector/http/tests/gzip_testing.h"

namespace collector {
namespace {

struct Part {
    std::string name;
    std::string bytes;
    bool operator==(const Part&) const = default;
};

// Reads `body` in pieces of `piece` bytes; the parts, or nothing when the reader refused it.
std::optional<std::vector<Part>> ReadParts(const std::string& body, std::size_t piece,
                                           const std::string& boundary = "XyZ") {
    std::vector<Part> parts;
    MultipartReader reader(
        boundary,
        [&](std::string_view name) {
            parts.push_back({std::string(name), {}});
            return true;
        },
        [&](std::string_view bytes) {
            parts.back().bytes.append(bytes);
            return true;
        });
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!reader.Add(std::string_view(body).substr(at, piece))) return std::nullopt;
    }
    if (!reader.Finished()) return std::nullopt;
    return parts;
}

TEST(Multipart, PartsReadTheSameInPiecesOfEverySize) {
    // The dump holds what looks like a delimiter but is not one: a CRLF with "--XyY", a CRLF
    // with one dash, "--XyZ" without the CRLF, and a CR at the very end.
    const std::string dump =
        std::string("MDMP\r\n--XyY") + '\0' + "\r\n-XyZ\n--XyZ tail\r";
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nTiv\r\n"
        "--XyZ\r\ncontent-disposition: form-data; filename=\"a;b.dmp\"; name=upload_file_minidump"
        "\r\nContent-Type: application/octet-stream\r\n\r\n" +
        dump + "\r\n--XyZ--\r\nepilogue";
    const std::vector<Part> expected = {{"prod", "Tiv"}, {"upload_file_minidump", dump}};
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7},
                              std::size_t{64}, body.size()}) {
        EXPECT_EQ(ReadParts(body, piece), expected) << piece;
    }
}

TEST(Multipart, MalformedBodiesAreRefused) {
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"no closing boundary", head + "value"},
        {"junk after a boundary", "--XyZ junk\r\n"},
        {"a part without a name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--"},
        {"a part that is not form-data",
         "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--"},
        {"a head line without a colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--"},
        {"a head without end", "--XyZ\r\nX-Pad: " + std::string(20000, 'p')},
        {"an unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n--XyZ--"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadParts(c.body, 3), std::nullopt) << c.what;
    EXPECT_EQ(ReadParts(head + "value\r\n--XyZ--", 3), (std::vector<Part>{{"a", "value"}}));
}

TEST(Multipart, ACallbackThatSaysStopStopsTheReading) {
    MultipartReader reader(
        "b", [](std::string_view) { return true; },
        [](std::string_view) { return false; });
    EXPECT_FALSE(reader.Add("--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nbytes"));
    EXPECT_FALSE(reader.Add("more"));
}

TEST(Multipart, TheBoundaryComesFromTheContentType) {
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; Boundary=\"a b;c\""), "a b;c");
    EXPECT_EQ(MultipartBoundary("multipart/mixed; boundary=abc"), std::nullopt);
    EXPECT_EQ(MultipartBoundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')),
              std::nullopt);
}

TEST(Gzip, DecodesInPiecesAndRefusesWhatIsNotWholeGzip) {
    std::string plain;
    for (int i = 0; i < 100000; ++i) plain += std::to_string(i * 7919 % 100003);
    const std::string packed = Gzip(plain);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, packed.size()}) {
        std::string out;
        GzipDecoder decoder([&](std::string_view bytes) {
            out.append(bytes);
            return true;
        });
        bool ok = true;
        for (std::size_t at = 0; at < packed.size() && ok; at += piece) {
            ok = decoder.Add(std::string_view(packed).substr(at, piece));
        }
        EXPECT_TRUE(ok && decoder.Finished()) << piece;
        EXPECT_EQ(out, plain) << piece;
    }
    auto refused = [](const std::string& body) {
        GzipDecoder decoder([](std::string_view) { return true; });
        return !decoder.Add(body) || !decoder.Finished();
    };
    EXPECT_TRUE(refused("not gzip at all"));
    EXPECT_TRUE(refused(packed.substr(0, packed.size() - 4)));  // its check sum cut off
    EXPECT_TRUE(refused(packed + "trailing"));
}

TEST(Gzip, AnOutputThatSaysStopEndsABombAtItsBound) {
    const std::string bomb = Gzip(std::string(64u << 20, '\0'));
    std::size_t decoded = 0;
    GzipDecoder decoder([&](std::string_view bytes) {
        decoded += bytes.size();
        return decoded <= (1u << 20);
    });
    EXPECT_FALSE(decoder.Add(bomb));
    EXPECT_LE(decoded, (1u << 20) + (64u << 10));
}

TEST(Form, DecodesPairsAndKeepsMalformedEscapes) {
    const FormPairs pairs = ParseForm("token=a%2Bb+c&empty=&flag&&x=%zz%4&path=a%2Fb%2F..");
    EXPECT_EQ(FormValue(pairs, "token"), "a+b c");
    EXPECT_EQ(FormValue(pairs, "empty"), "");
    EXPECT_EQ(FormValue(pairs, "flag"), "");
    EXPECT_EQ(FormValue(pairs, "x"), "%zz%4");
    EXPECT_EQ(FormValue(pairs, "path"), "a/b/..");
    EXPECT_EQ(FormValue(pairs, "missing"), std::nullopt);
}

TEST(ConnectionLimits, BoundPerAddressAndInAll) {
    ConnectionLimits limits(3, 2);
    EXPECT_TRUE(limits.Open("a"));
    EXPECT_TRUE(limits.Open("a"));
    EXPECT_FALSE(limits.Open("a"));
    EXPECT_TRUE(limits.Open("b"));
    EXPECT_FALSE(limits.Open("c"));        // all three taken
    EXPECT_FALSE(limits.Open("p", true));  // a proxy passes the bound per address only
    limits.Close("a");
    EXPECT_TRUE(limits.Open("p", true));
    EXPECT_EQ(limits.open(), 3u);
    limits.Close("p");
    EXPECT_TRUE(limits.Open("p", true));
    EXPECT_FALSE(limits.Open("a"));
}

}  // namespace
}  // namespace collector
