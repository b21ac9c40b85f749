#include "faultkeep/file_edit.h"

#include "formats/minidump_reader.h"
#include "formats/testing/dump_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace faultkeep {
namespace {

using namespace formats::testing;

// A dump file on a volume with room for `capacity` bytes, whose writes numbered in `failing`
// (counting from 1) fail without writing, and whose cut fails when `cutFails`. A write that
// runs out of room writes what fits, as a full volume does.
struct FakeFile {
    std::vector<std::uint8_t> bytes = {};
    std::size_t capacity = SIZE_MAX;
    std::vector<unsigned> failing = {};
    bool cutFails = false;
    unsigned writes = 0;

    bool Write(const formats::minidump::Edit& edit) {
        ++writes;
        if (std::find(failing.begin(), failing.end(), writes) != failing.end()) {
            return false;
        }
        const std::size_t end = edit.offset + edit.bytes.size();
        const std::size_t fits = std::min(end, capacity);
        if (bytes.size() < fits) {
            bytes.resize(fits);
        }
        std::copy_n(edit.bytes.begin(), fits - edit.offset,
                    bytes.begin() + static_cast<std::ptrdiff_t>(edit.offset));
        return fits == end;
    }
    bool Cut(std::uint64_t size) {
        if (cutFails) {
            return false;
        }
        bytes.resize(size);
        return true;
    }
};

TEST(Amend, AppliesEveryEditOrLeavesTheDumpAsItWasOrSaysItCouldNot) {
    const std::vector<std::uint8_t> original = BuildTypicalDump().bytes;
    const auto dump = formats::minidump::Minidump::Parse(original);
    ASSERT_TRUE(dump) << dump.error();
    const auto appendedAt = static_cast<std::uint32_t>(original.size());
    // An appended record, then two descriptors pointed at it, as the amendments write them.
    const std::vector<formats::minidump::Edit> edits = {
        {original.size(), std::vector<std::uint8_t>(64, 0xAB)},
        {DirectoryEntry(kMemorySlot) + 4, ByteWriter().U32(64).U32(appendedAt)},
        {DirectoryEntry(kModuleSlot) + 4, ByteWriter().U32(64).U32(appendedAt)},
    };
    std::vector<std::uint8_t> applied = original;
    applied.resize(original.size() + 64, 0xAB);
    std::copy_n(edits[1].bytes.begin(), 8, applied.begin() + DirectoryEntry(kMemorySlot) + 4);
    std::copy_n(edits[2].bytes.begin(), 8, applied.begin() + DirectoryEntry(kModuleSlot) + 4);

    const struct {
        const char* name;
        FakeFile file;
        Amended amended;
        std::vector<std::uint8_t> left;
    } cases[] = {
        {"room for all", {.bytes = original}, Amended::kApplied, applied},
        {"the append runs out of room",
         {.bytes = original, .capacity = original.size() + 10},
         Amended::kUndone,
         original},
        {"the second descriptor's write fails",
         {.bytes = original, .failing = {3}},
         Amended::kUndone,
         original},
        {"the first descriptor's write fails, and every one after it",
         {.bytes = original, .failing = {2, 3, 4}},
         Amended::kBroken,
         {}},
        {"the cut fails",
         {.bytes = original, .capacity = original.size() + 10, .cutFails = true},
         Amended::kBroken,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFile file = c.file;
        const Amended amended = Amend(
            *dump, edits, [&](const formats::minidump::Edit& edit) { return file.Write(edit); },
            [&](std::uint64_t size) { return file.Cut(size); });
        EXPECT_EQ(amended, c.amended);
        if (amended != Amended::kBroken) {
            EXPECT_EQ(file.bytes, c.left);
        }
    }
}

}  // namespace
}  // namespace faultkeep
