#include "formats/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace formats {
namespace {

TEST(Cursor, ReadsLeb128AsDwarfEncodesIt) {
    // The examples of the DWARF standard (section 7.6), and the widest values.
    const struct {
        std::vector<std::uint8_t> bytes;
        std::uint64_t unsignedValue;
        std::int64_t signedValue;
    } cases[] = {
        {{0x02}, 2, 2},
        {{0x7E}, 126, -2},
        {{0xFF, 0x00}, 127, 127},
        {{0x81, 0x7F}, 16257, -127},
        {{0x80, 0x01}, 128, 128},
        {{0x80, 0x7F}, 16256, -128},
        {{0xB9, 0x64}, 12857, -3527},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~std::uint64_t{0}, -1},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, std::uint64_t{1} << 63,
         INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unsignedValue);
        Cursor forUnsigned(c.bytes, 0, c.bytes.size());
        EXPECT_EQ(forUnsigned.Uleb(), c.unsignedValue);
        EXPECT_TRUE(forUnsigned.atEnd());
        EXPECT_FALSE(forUnsigned.failed());
        Cursor forSigned(c.bytes, 0, c.bytes.size());
        EXPECT_EQ(forSigned.Sleb(), c.signedValue);
        EXPECT_FALSE(forSigned.failed());
    }
}

TEST(Cursor, AReadPastTheEndFailsForGoodAndGivesZero) {
    const std::vector<std::uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x80, 'a', 'b'};
    Cursor cursor(bytes, 0, 4);  // the end bounds the reads, not the span
    EXPECT_EQ(cursor.Fixed<std::uint16_t>(), 0x2211u);
    EXPECT_EQ(cursor.Fixed<std::uint32_t>(), 0u);
    EXPECT_TRUE(cursor.failed());
    EXPECT_EQ(cursor.U8(), 0u) << "failed for good";
    EXPECT_TRUE(cursor.Block(0).empty());

    const struct {
        const char* name;
        std::uint64_t start;
        std::uint64_t end;
        bool (*read)(Cursor&);  // whether the read's value came out whole
    } cut[] = {
        {"a LEB128 number cut short", 4, 5, [](Cursor& c) { return c.Uleb(), !c.failed(); }},
        {"text without its NUL", 5, 7, [](Cursor& c) { return c.String(), !c.failed(); }},
        {"a block longer than what is left", 2, 7,
         [](Cursor& c) { return c.Block(6).size() == 6; }},
        {"a start past the end", 8, 7, [](Cursor& c) { return c.Block(0), !c.failed(); }},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.name);
        Cursor reading(bytes, c.start, c.end);
        EXPECT_FALSE(c.read(reading));
        EXPECT_TRUE(reading.failed());
    }
}

}  // namespace
}  // namespace formats
