/*
 * Checks that amending a minidump keeps what it held and adds what was asked. Three of the tests
 * build a dump, parse it, turn the wanted additions into edits, apply those to the same bytes and
 * parse the result again, so the outcome is judged through the reader and not by looking at raw
 * edits. The remaining test pins down the arithmetic behind padded lists: whether the entries
 * begin 4 or 8 bytes into the stream.
 */
#include "formats/minidump_writer.h"

#include "formats/minidump_layout.h"
#include "formats/minidump_reader.h"
#include "formats/testing/applied_edits.h"
#include "formats/testing/dump_builder.h"
#include "formats/testing/image_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace formats::minidump {
namespace {

using namespace formats::testing;

// Two 16-byte entries take 32 bytes, so a stream of 36 puts them at 4 and one of 40 puts them at
// 8. A stream of 44 fits neither exactly and falls back to 4, while 35 cannot hold both entries
// and yields no offset.
TEST(ListEntriesOffset, EntriesFollowTheCountOrItsPaddingAsTheStreamsSizeSays) {
    const struct {
        const char* name;
        std::uint64_t streamSize;
        std::optional<std::uint64_t> offset;
    } cases[] = {
        {"count and entries", 4 + 2 * 16, 4},
        {"a padded count", 8 + 2 * 16, 8},
        {"a stream longer still: trailing bytes, not padding", 12 + 2 * 16, 4},
        {"an entry cut short", 4 + 2 * 16 - 1, std::nullopt},
        {"no room for the count", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout::ListEntriesOffset(c.streamSize, 2, 16), c.offset) << c.name;
    }
    // With no entries the 4-byte count is a complete stream, so the offset may equal the stream's
    // size.
    EXPECT_EQ(layout::ListEntriesOffset(4, 0, 16), std::optional<std::uint64_t>(4)) << "empty";
}

// Bytes climb by 3 and wrap at 256, so Pattern(3, 0xC0) is C0, C3, C6. As 3 is odd, no value
// repeats within 256 bytes, and a read that starts at the wrong place cannot match.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
    }
    return bytes;
}

struct Held {
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
};

// Memory amended into a list written with and without the padding after its count: every range the
// list held and every one added reads back whole, from a memory list that still checks whole.
TEST(MemoryListEdits, KeepEveryRangeOfAListWhoseCountIsPadded) {
    const std::vector<Held> old = {{0x4000, Pattern(12, 0x10)}, {0x8000, Pattern(20, 0x40)}};
    // The added ranges are out of address order, and 0x100 lies below everything in the old list,
    // so the test does not rest on additions being sorted or coming last in memory. No byte value
    // occurs in two of the four ranges, which exposes any mix-up between them.
    const std::vector<Held> added = {{0x9000, Pattern(6, 0x80)}, {0x100, Pattern(3, 0xC0)}};
    for (const unsigned padding : {0u, 4u}) {
        SCOPED_TRACE(padding);
        DumpBuilder builder(1);
        ByteWriter list;
        // With two entries the stream comes to 36 bytes without padding and 40 with it, the two
        // layouts whose entries start at 4 and at 8.
        list.U32(static_cast<std::uint32_t>(old.size())).Zeros(padding);
        for (const Held& range : old) {
            // The range's bytes must be in the dump before its entry is written, because the entry
            // stores the location that Append returns.
            list.U64(range.start).Loc(builder.Append(range.bytes));
        }
        builder.SetStream(0, kMemoryListStream, builder.Append(list));
        const Result<Minidump> dump = Minidump::Parse(builder.bytes());
        ASSERT_TRUE(dump) << dump.error();

        std::vector<MemoryPiece> pieces;
        for (const Held& range : added) {
            pieces.push_back({range.start, range.bytes});
        }
        const std::vector<Edit> edits = MemoryListEdits(*dump, pieces);
        // Stops here if nothing would change, since the checks below would then only be reading
        // the original dump.
        ASSERT_FALSE(edits.empty());
        const Result<Minidump> amended = Minidump::Parse(Applied(builder.bytes(), edits));
        ASSERT_TRUE(amended) << amended.error();
        ASSERT_TRUE(amended->Memory()) << amended->Memory().error();
        EXPECT_EQ(amended->Memory()->size(), old.size() + added.size());
        for (const std::vector<Held>* ranges : {&old, &added}) {
            for (const Held& range : *ranges) {
                EXPECT_EQ(amended->ReadMemory(range.start, range.bytes.size()), range.bytes)
                    << std::hex << range.start;
            }
        }
    }
}

// A dump without a memory list gets a stream directory of its own entries and the new list's.
TEST(MemoryListEdits, AddAMemoryListStreamToADumpWithoutOne) {
    DumpBuilder builder(1);
    // The stream's location is kept so that the amended directory can be compared with it.
    const Location other = builder.Append(Pattern(8, 1));
    builder.SetStream(0, 0x47670001, other);
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();

    const std::vector<std::uint8_t> bytes = Pattern(5, 0x20);
    const Result<Minidump> amended =
        Minidump::Parse(Applied(builder.bytes(), MemoryListEdits(*dump, {{0x3000, bytes}})));
    ASSERT_TRUE(amended) << amended.error();
    // The old entry must stay first with its type and location unchanged, and the memory list's
    // entry must follow it. The size is asserted before the entries are indexed.
    ASSERT_EQ(amended->streams().size(), 2u);
    EXPECT_EQ(amended->streams()[0].type, 0x47670001u);
    EXPECT_EQ(amended->streams()[0].location, other);
    EXPECT_EQ(amended->streams()[1].type, kMemoryListStream);
    EXPECT_EQ(amended->ReadMemory(0x3000, bytes.size()), bytes);
}

// CodeView records amended into a module list written with and without the padding after its
// count: each module gets its record and keeps the rest of what it said.
TEST(CodeViewRecordEdits, PointEachModuleOfAListWhoseCountIsPaddedAtItsRecord) {
    for (const unsigned padding : {0u, 4u}) {
        SCOPED_TRACE(padding);
        DumpBuilder builder(1);
        const Location name = builder.AppendString(u"a.dll");
        builder.SetStream(0, kModuleListStream,
                          builder.AppendModuleList({0x10000, 0x20000}, name, padding));
        const Result<Minidump> dump = Minidump::Parse(builder.bytes());
        ASSERT_TRUE(dump) << dump.error();
        const Result<std::vector<Module>> before = dump->Modules();
        ASSERT_TRUE(before) << before.error();

        // The records come in reverse order, module 1 before module 0, so matching them to modules
        // by position instead of by the index they carry would swap the GUIDs.
        const std::vector<ModuleRecord> records = {{1, Rsds(std::vector<std::uint8_t>(16, 0xB1))},
                                                   {0, Rsds(std::vector<std::uint8_t>(16, 0xA0))}};
        const Result<Minidump> amended =
            Minidump::Parse(Applied(builder.bytes(), CodeViewRecordEdits(*dump, *before, records)));
        ASSERT_TRUE(amended) << amended.error();
        const Result<std::vector<Module>> after = amended->Modules();
        ASSERT_TRUE(after) << after.error();
        ASSERT_EQ(after->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(after->at(i).base, before->at(i).base);
            EXPECT_EQ(after->at(i).name, "a.dll");
            ASSERT_TRUE(after->at(i).pdb);
            // Each GUID is filled with one byte, so its first byte is enough to tell the records
            // apart: 0xA0 belongs to module 0 and 0xB1 to module 1.
            EXPECT_EQ(after->at(i).pdb->guid[0], i == 0 ? 0xA0 : 0xB1);
        }
    }
}

}  // namespace
}  // namespace formats::minidump
