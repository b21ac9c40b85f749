/*
 * Checks how MSF files are validated, sanitized and read as streams. A small file laid out by hand
 * serves as the valid base, and the refusal cases each overwrite one 32-bit field of a fresh copy,
 * so an error can be traced to that field alone. Reads across blocks use a larger file from the
 * builder instead.
 */
#include "formats/msf.h"

#include "formats/testing/byte_writer.h"
#include "formats/testing/msf_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace formats::msf {
namespace {

using testing::ByteVector;
using testing::ByteWriter;
using testing::Poke32;

constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kDirectoryAt = 3 * kBlock;  // the directory's one block

// An MSF file of 512-byte blocks: the superblock, the free block map, the block map (naming
// block 3), the directory, and three streams: 10 bytes in block 4, a nil stream, and 600 bytes in
// blocks 5 and 6.
ByteVector SmallMsf() {
    // The fields after the 32-byte magic sit at fixed offsets that the refusal cases poke: block
    // size at 32, directory bytes at 44 and the block map's index at 52. Adding or moving a field
    // here shifts those targets.
    ByteWriter superBlock;
    superBlock.Raw({'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'C', '/', 'C', '+', '+', ' ',
                    'M', 'S', 'F', ' ', '7', '.', '0', '0', '\r', '\n', 0x1A, 'D', 'S', 0, 0, 0})
        .U32(kBlock)
        .U32(1)
        .U32(7)   // blocks
        .U32(28)  // directory bytes: the count, three sizes, three block indices
        .U32(0)
        .U32(2);  // the block map
    ByteVector file(7 * kBlock, 0);
    std::copy(superBlock.bytes().begin(), superBlock.bytes().end(), file.begin());
    // The block map holds one 4-byte index per directory block, and a 28-byte directory needs just
    // one.
    Poke32(file, 2 * kBlock, 3);
    // The stream count is at 0, the sizes at 4, 8 and 12, and the block indices at 16, 20 and 24.
    // A nil stream has the size 0xFFFFFFFF and no indices, so stream 2's follow stream 0's
    // directly.
    const ByteVector directory =
        ByteWriter().U32(3).U32(10).U32(0xFFFFFFFF).U32(600).U32(4).U32(5).U32(6);
    std::copy(directory.begin(), directory.end(), file.begin() + kDirectoryAt);
    return file;
}

TEST(Sanitized, KeepsAWholeFileAndEmptiesItsNilStreams) {
    const ByteVector file = SmallMsf();
    const Result<std::vector<std::uint8_t>> sanitized = Sanitized(file);
    ASSERT_TRUE(sanitized) << sanitized.error();
    ByteVector expected = file;
    // Only the size changes. A nil stream and an empty one both name no blocks, so the indices
    // after it keep their places.
    Poke32(expected, kDirectoryAt + 8, 0);  // the second stream's size
    EXPECT_EQ(*sanitized, expected);
}

TEST(Sanitized, RefusesADirectoryThatDoesNotLieInTheFile) {
    // Several values sit just past a limit. Blocks run from 0 to 6, so 7 is the first one outside.
    // One block map holds 128 indices, so 129 directory blocks are too many. A stream of 1100
    // bytes needs three blocks where the directory names two.
    const struct {
        const char* name;
        std::uint64_t at;
        std::uint32_t value;
        const char* error;
    } cases[] = {
        {"another magic", 24, 0x0A0D0A0D, "not an MSF 7.00 file"},
        {"an odd block size", 32, 100, "a block size of 100"},
        {"the block map past the end", 52, 7,
         "the block map of a 28-byte directory does not lie in the file"},
        {"a directory larger than one block map names", 44, 129 * kBlock,
         "the block map of a 66048-byte directory does not lie in the file"},
        {"a directory block past the end", 2 * kBlock, 9,
         "directory block 9 lies past the file's end"},
        {"more streams than the directory holds", kDirectoryAt, 11,
         "the directory counts 11 streams"},
        {"a stream block past the end", kDirectoryAt + 24, 7,
         "stream 2 of 600 bytes names blocks past the file's end"},
        {"a stream larger than its blocks", kDirectoryAt + 12, 1100,
         "stream 2 of 1100 bytes names blocks past the file's end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteVector file = SmallMsf();
        Poke32(file, c.at, c.value);
        const Result<std::vector<std::uint8_t>> sanitized = Sanitized(file);
        ASSERT_FALSE(sanitized);
        EXPECT_EQ(sanitized.error(), c.error);
    }
    const ByteVector whole = SmallMsf();
    // Forty bytes keep the magic and the block size but cut the 56-byte superblock short.
    EXPECT_FALSE(Sanitized(ByteVector(whole.begin(), whole.begin() + 40))) << "a cut superblock";
}

TEST(Streams, ReadsWhatIsAskedAcrossBlocksAndNothingOutsideAStream) {
    ByteVector third(1300);
    for (std::size_t i = 0; i < third.size(); ++i) {
        // Values repeat every 768 bytes, so bytes 0, 512 and 1024 hold 0, 170 and 85, and a block
        // read in another's place shows up.
        third[i] = static_cast<std::uint8_t>(i / 3);  // not periodic in a block
    }
    const ByteVector file = testing::BuildMsf({ByteVector{1, 2, 3}, std::nullopt, third});
    const Result<Streams> streams = Streams::Read(file);
    ASSERT_TRUE(streams) << streams.error();
    EXPECT_EQ(streams->Size(0), 3u);
    EXPECT_EQ(streams->Size(1), std::nullopt) << "a nil stream";
    EXPECT_EQ(streams->Size(3), std::nullopt) << "no such stream";
    EXPECT_EQ(streams->Read(0, 0, 3), (ByteVector{1, 2, 3}));
    EXPECT_EQ(streams->Read(2, 500, 600), ByteVector(third.begin() + 500, third.begin() + 1100))
        << "across two block boundaries";
    // Reading nothing exactly at the end succeeds, but starting one byte further fails even for
    // zero bytes.
    EXPECT_EQ(streams->Read(2, 1300, 0), ByteVector{});
    EXPECT_FALSE(streams->Read(2, 1299, 2)) << "past the stream's end";
    EXPECT_FALSE(streams->Read(2, 1301, 0));
    // Offset 1 plus this size wraps to 0, so a bounds check that simply added the two would let it
    // through.
    EXPECT_FALSE(streams->Read(0, 1, ~std::uint64_t{0})) << "a size that wraps";
    EXPECT_FALSE(streams->Read(1, 0, 0));

    // Reading streams refuses the same damaged directory with the same message as sanitizing does.
    ByteVector damaged = SmallMsf();
    Poke32(damaged, kDirectoryAt + 24, 7);
    const Result<Streams> refused = Streams::Read(damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stream 2 of 600 bytes names blocks past the file's end");
}

}  // namespace
}  // namespace formats::msf
