#include "formats/byte_writer.h"

#include "formats/cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace formats {
namespace {

// What the writer writes, the cursor reads back the same.
TEST(ByteWriter, WritesWhatTheCursorReadsBack) {
    const std::string text("with a \\0 inside\0 and after", 27);
    const ByteWriter written = ByteWriter()
                                   .U8(0xFE)
                                   .U16(0xBEEF)
                                   .U32(0xDEADBEEF)
                                   .U64(0x0123456789ABCDEF)
                                   .Uleb(~std::uint64_t{0})
                                   .Sleb(INT64_MIN)
                                   .Sleb(-3527)
                                   .PrefixedText(text)
                                   .PrefixedText("");
    Cursor in(written.bytes(), 0, written.size());
    EXPECT_EQ(in.U8(), 0xFE);
    EXPECT_EQ(in.Fixed<std::uint16_t>(), 0xBEEF);
    EXPECT_EQ(in.Fixed<std::uint32_t>(), 0xDEADBEEF);
    EXPECT_EQ(in.Fixed<std::uint64_t>(), 0x0123456789ABCDEFu);
    EXPECT_EQ(in.Uleb(), ~std::uint64_t{0});
    EXPECT_EQ(in.Sleb(), INT64_MIN);
    EXPECT_EQ(in.Sleb(), -3527);
    EXPECT_EQ(in.PrefixedText(), text);
    EXPECT_EQ(in.PrefixedText(), "");
    EXPECT_FALSE(in.failed());
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(written.bytes()[1], 0xEF) << "little-endian";
}

TEST(ByteWriter, TextLongerThanWhatFollowsFailsToRead) {
    std::vector<std::uint8_t> cut = ByteWriter().PrefixedText("abcdef").bytes();
    cut.pop_back();
    Cursor in(cut, 0, cut.size());
    EXPECT_EQ(in.PrefixedText(), "");
    EXPECT_TRUE(in.failed());
}

TEST(ByteWriter, AlignsByTheOffsetsOfTheFileItAppendsTo) {
    const struct {
        std::size_t written;
        std::uint64_t base;
        std::size_t aligned;
    } cases[] = {{0, 0, 0}, {1, 0, 4}, {4, 0, 4}, {0, 3, 1}, {2, 3, 5}, {5, 1001, 7}};
    for (const auto& c : cases) {
        ByteWriter writer;
        writer.Zeros(c.written).Align(4, c.base);
        EXPECT_EQ(writer.size(), c.aligned) << c.written << " bytes after offset " << c.base;
    }
}

TEST(PutLe, OverwritesOnlyInsideTheBytes) {
    std::vector<std::uint8_t> bytes(6, 0xAA);
    EXPECT_TRUE(PutLe(bytes, 2, 0x11223344, 4));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAA, 0xAA, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_FALSE(PutLe(bytes, 3, 0, 4));
    EXPECT_FALSE(PutLe(bytes, ~std::uint64_t{0}, 0, 2)) << "an offset that would wrap";
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAA, 0xAA, 0x44, 0x33, 0x22, 0x11}))
        << "a refused write writes nothing";
}

}  // namespace
}  // namespace formats
