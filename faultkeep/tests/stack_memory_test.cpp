#include "faultkeep/stack_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "faultkeep/tests/applied_edits.h"
#include "formats/minidump_reader.h"
#include "formats/testing/dump_builder.h"

namespace faultkeep {
namespace {

using namespace formats::testing;

TEST(StackBytesToAdd, TakesTheStackUpToItsRegionsEndAndNoMoreThanTheBound) {
    constexpr std::uint64_t kSp = 0x22fd08;
    const struct {
        std::uint64_t regionEnd;
        std::uint64_t bytes;
    } cases[] = {
        {kSp + 0x2f8, 0x2f8},
        {kSp + 1, 1},
        {kSp, 0},
        {kSp - 0x1000, 0},
        {kSp + 1024 * 1024, 1024 * 1024},
        {kSp + 1024 * 1024 + 1, 1024 * 1024},
        {UINT64_MAX, 1024 * 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StackBytesToAdd(kSp, c.regionEnd), c.bytes) << std::hex << c.regionEnd;
    }
}

using faultkeep::testing::Applied;

std::vector<std::uint8_t> Process(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x31 * i + 7);
    }
    return bytes;
}

// A process that holds `memory` from `start` and nothing else, and records each read.
struct StackProcess {
    std::uint64_t start;
    std::vector<std::uint8_t> memory;
    std::vector<formats::minidump::AddressRange> reads = {};

    ProcessReader Reader() {
        return [this](std::uint64_t address,
                      std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
            reads.push_back({address, address + size});
            if (address < start || address - start > memory.size() ||
                memory.size() - (address - start) < size) {
                return std::nullopt;
            }
            const auto from = memory.begin() + static_cast<std::ptrdiff_t>(address - start);
            return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(size));
        };
    }
};

// The typical dump, and the same with its memory list taken out of the directory (only the
// 64-bit one left), and with both memory lists gone.
std::vector<std::uint8_t> Typical(int memoryLists) {
    TypicalDump typical = BuildTypicalDump();
    if (memoryLists < 2) {
        Poke32(typical.bytes, DirectoryEntry(kMemorySlot), 0);
    }
    if (memoryLists < 1) {
        Poke32(typical.bytes, DirectoryEntry(kMemory64Slot), 0);
    }
    return typical.bytes;
}

// Each case adds process memory at `start` to a dump that holds the stack [0x5000, 0x5020) and,
// unless its memory lists are gone, [0x5020, 0x5030) and [0x900000, 0x900008).
TEST(MemoryEdits, AddWhatTheDumpLacksSoThatAReaderFindsItByAddress) {
    const struct {
        const char* name;
        int memoryLists;
        std::uint64_t start;
        std::size_t size;
        std::size_t ranges;          // memory ranges the amended dump lists
        std::size_t streams;         // directory entries it has
    } cases[] = {
        {"a stack apart from all else", 2, 0x7000, 0x1800, 4, kSlotCount},
        {"around held memory: only the gaps", 2, 0x4ff0, 0x50, 5, kSlotCount},
        {"only a 64-bit memory list: a new directory", 1, 0x7000, 0x1800, 3, kSlotCount + 1},
        {"no memory list at all", 0, 0x7000, 0x1800, 1, kSlotCount + 1},
        {"an unaligned start", 2, 0x7001, 0x3, 4, kSlotCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = Typical(c.memoryLists);
        const auto before = formats::minidump::Minidump::Parse(file);
        ASSERT_TRUE(before) << before.error();
        const std::vector<std::uint8_t> process = Process(c.size);
        StackProcess stack{c.start, process};
        const std::vector<formats::minidump::Edit> edits =
            MemoryEdits(*before, {c.start, c.start + c.size}, stack.Reader());
        ASSERT_EQ(edits.size(), 2u);
        EXPECT_EQ(stack.reads, before->Missing({c.start, c.start + c.size}))
            << "only what the dump lacks is read";
        EXPECT_EQ(edits[0].offset, file.size()) << "appended at the end";

        const std::vector<std::uint8_t> amended = Applied(file, edits);
        const std::uint64_t pointer = edits[1].offset;
        for (std::size_t i = 0; i < file.size(); ++i) {
            if (i < pointer || i >= pointer + 8) {
                ASSERT_EQ(amended[i], file[i]) << "only the list's pointer changes, " << i;
            }
        }
        const auto after = formats::minidump::Minidump::Parse(amended);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(formats::minidump::CheckWhole(*after, kCrashingThread).error(), "");
        ASSERT_TRUE(after->Memory()) << after->Memory().error();
        EXPECT_EQ(after->Memory()->size(), c.ranges);
        EXPECT_EQ(after->streams().size(), c.streams);
        for (const formats::minidump::MemoryRange& range : *after->Memory()) {
            if (range.bytes.rva >= file.size()) {
                EXPECT_EQ(range.bytes.rva % 4, 0u) << "each added range 4-byte aligned";
            }
        }

        // The added memory reads by its address; what the dump held reads as it did.
        const auto read = after->ReadMemory(c.start, c.size);
        ASSERT_TRUE(read.has_value());
        for (std::size_t i = 0; i < c.size; ++i) {
            const auto held = before->ReadMemory(c.start + i, 1);
            ASSERT_EQ((*read)[i], held ? (*held)[0] : process[i]) << std::hex << c.start + i;
        }
        for (const formats::minidump::MemoryRange& range : *before->Memory()) {
            EXPECT_EQ(after->ReadMemory(range.start, range.bytes.size),
                      before->ReadMemory(range.start, range.bytes.size));
        }
    }
}

TEST(MemoryEdits, NoneWhenTheDumpHoldsItAllOrItsListsDoNotRead) {
    const std::vector<std::uint8_t> typical = Typical(2);
    std::vector<std::uint8_t> damaged = typical;
    // The memory list claims more ranges than it has room for.
    Poke32(damaged, BuildTypicalDump().parts["memory list"].rva, 1000);
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        std::uint64_t start;
        std::size_t size;
        bool readable = true;
    } cases[] = {
        {"held in the memory lists", typical, kStackStart + 4, 40},
        {"held as the thread's stack alone", Typical(0), kStackStart, 32},
        {"nothing to add", typical, 0x7000, 0},
        {"damaged memory list", damaged, 0x7000, 16},
        {"nothing of it reads", typical, 0x7000, 0x1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dump = formats::minidump::Minidump::Parse(c.file);
        ASSERT_TRUE(dump) << dump.error();
        StackProcess stack{c.start, c.readable ? Process(c.size) : std::vector<std::uint8_t>{}};
        EXPECT_EQ(MemoryEdits(*dump, {c.start, c.start + c.size}, stack.Reader()),
                  std::vector<formats::minidump::Edit>{});
    }
}

}  // namespace
}  // namespace faultkeep
