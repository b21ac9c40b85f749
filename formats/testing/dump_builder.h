// Builds minidumps byte by byte for the tests of their readers and writers, laid out as
// MiniDumpWriteDump lays them out: the header, the stream directory right after it, then the
// streams and what they point at in the order they are added.
#pragma once

#include "formats/minidump_reader.h"
#include "formats/testing/byte_writer.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace formats::testing {

using formats::minidump::Location;

class DumpBuilder {
public:
    // Room for `streamCount` directory entries; the header claims that many.
    explicit DumpBuilder(std::uint32_t streamCount);

    // Appends bytes and returns where they went.
    Location Append(const std::vector<std::uint8_t>& bytes);
    // A MINIDUMP_STRING of `text` (UTF-16 as given) and its terminator; returns where it went.
    Location AppendString(const std::u16string& text);
    // A module list of a module at each of `bases`, 0x1000 bytes large and named by the string at
    // `name`, with `padding` bytes after the count as some writers put there; returns where it
    // went.
    Location AppendModuleList(const std::vector<std::uint64_t>& bases, Location name,
                              std::uint32_t padding);
    // Fills directory entry `slot`.
    void SetStream(std::uint32_t slot, std::uint32_t type, Location location);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Directory slots of the typical dump below.
enum Slot : std::uint32_t {
    kSystemSlot,
    kExceptionSlot,
    kThreadSlot,
    kModuleSlot,
    kUnloadedSlot,
    kMemorySlot,
    kMemory64Slot,
    kSlotCount,
};

// Offset of directory entry `slot`'s type; its size follows at +4 and its offset at +8.
inline std::uint64_t DirectoryEntry(std::uint32_t slot) { return 32 + 12 * std::uint64_t{slot}; }

// What the typical dump holds, for tests to compare against.
inline constexpr std::uint32_t kCrashingThread = 0x1a2c;
inline constexpr std::uint32_t kOtherThread = 0x99;
inline constexpr std::uint32_t kExceptionCode = 0xC0000005;
inline constexpr std::uint64_t kExceptionAddress = 0x7ff612341000;
inline constexpr std::uint64_t kModuleBase = 0x7ff612340000;
inline constexpr std::uint64_t kStackStart = 0x5000;       // 32 bytes, from the memory list
inline constexpr std::uint64_t kHeapStart = 0x5020;        // 16 bytes, adjoining, 64-bit list
inline constexpr std::uint64_t kFarStart = 0x900000;       // 8 bytes, 64-bit list

// A dump with every stream the reader knows, each pointing at what it should, the memory last
// (as dbghelp writes it), and no byte that nothing points at. `parts` names where each part lies.
struct TypicalDump {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, Location> parts;
};
TypicalDump BuildTypicalDump();

}  // namespace formats::testing
