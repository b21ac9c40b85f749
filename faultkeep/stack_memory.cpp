#include "faultkeep/stack_memory.h"

#include "faultkeep/crash_facts.h"

#include <algorithm>
#include <utility>

namespace faultkeep {
namespace {

// Offsets and sizes of the minidump format (Microsoft's minidump documentation).
constexpr std::uint64_t kStreamCountOffset = 8;  // MINIDUMP_HEADER's, then the directory's RVA
constexpr std::uint64_t kDirectoryEntrySize = 12;
constexpr std::uint64_t kMemoryDescriptorSize = 16;

void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void Append64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    Append32(bytes, static_cast<std::uint32_t>(value));
    Append32(bytes, static_cast<std::uint32_t>(value >> 32));
}

// The parts of [start, end) that no range of `held` (sorted by start) covers.
std::vector<AddressRange> Missing(std::uint64_t start, std::uint64_t end,
                                  const std::vector<AddressRange>& held) {
    std::vector<AddressRange> missing;
    std::uint64_t next = start;
    for (const AddressRange& range : held) {
        if (range.end <= next || range.start >= end) {
            continue;
        }
        if (range.start > next) {
            missing.push_back({next, range.start});
        }
        next = std::max(next, range.end);
    }
    if (next < end) {
        missing.push_back({next, end});
    }
    return missing;
}

// Appends to a FileEdit that starts at the file's old end, keeping track of file offsets.
class Appender {
public:
    explicit Appender(std::uint64_t fileEnd) : edit_{fileEnd, {}} {}

    // The file offset of what is appended next, after padding to a 4-byte boundary.
    std::uint64_t Align() {
        while ((edit_.offset + edit_.bytes.size()) % 4 != 0) {
            edit_.bytes.push_back(0);
        }
        return edit_.offset + edit_.bytes.size();
    }
    std::vector<std::uint8_t>& bytes() { return edit_.bytes; }
    std::uint64_t end() const { return edit_.offset + edit_.bytes.size(); }
    FileEdit Take() { return std::move(edit_); }

private:
    FileEdit edit_;
};

}  // namespace

std::uint64_t StackBytesToAdd(std::uint64_t stackPointer, std::uint64_t regionEnd) {
    return regionEnd <= stackPointer ? 0 : std::min(regionEnd - stackPointer, kMaxAddedStack);
}

std::vector<FileEdit> MemoryEdits(const minidump::Minidump& dump, std::uint64_t start,
                                  const std::vector<std::uint8_t>& memory) {
    if (!dump.Memory() || memory.empty() || start + memory.size() < start) {
        return {};
    }
    const std::vector<AddressRange> missing =
        Missing(start, start + memory.size(), HeldRanges(dump));
    if (missing.empty()) {
        return {};
    }

    // What stays of the old memory list and of the directory: their bytes as they are.
    const std::vector<minidump::Stream>& streams = dump.streams();
    const minidump::Stream* const oldList = dump.Find(minidump::kMemoryListStream);
    std::span<const std::uint8_t> oldDescriptors;
    if (oldList != nullptr) {
        const auto list = dump.Bytes(oldList->location);
        if (!list || list->size() < 4) {
            return {};
        }
        const std::uint64_t count = std::uint64_t{(*list)[0]} | std::uint64_t{(*list)[1]} << 8 |
                                    std::uint64_t{(*list)[2]} << 16 |
                                    std::uint64_t{(*list)[3]} << 24;
        if (count * kMemoryDescriptorSize > list->size() - 4) {
            return {};
        }
        oldDescriptors = list->subspan(4, count * kMemoryDescriptorSize);
    }
    const auto directory = dump.Bytes(
        minidump::Location{dump.header().directoryRva, streams.size() * kDirectoryEntrySize});
    if (!directory) {
        return {};
    }

    Appender appended(dump.fileSize());
    std::vector<std::uint8_t> descriptors(oldDescriptors.begin(), oldDescriptors.end());
    for (const AddressRange& range : missing) {
        const std::uint64_t at = appended.Align();
        const auto from = memory.begin() + static_cast<std::ptrdiff_t>(range.start - start);
        appended.bytes().insert(appended.bytes().end(), from,
                                from + static_cast<std::ptrdiff_t>(range.end - range.start));
        Append64(descriptors, range.start);
        Append32(descriptors, static_cast<std::uint32_t>(range.end - range.start));
        Append32(descriptors, static_cast<std::uint32_t>(at));
    }
    const std::uint64_t listAt = appended.Align();
    Append32(appended.bytes(),
             static_cast<std::uint32_t>(descriptors.size() / kMemoryDescriptorSize));
    appended.bytes().insert(appended.bytes().end(), descriptors.begin(), descriptors.end());
    const auto listSize = static_cast<std::uint32_t>(appended.end() - listAt);

    FileEdit pointer;
    if (oldList != nullptr) {
        const auto slot = static_cast<std::uint64_t>(oldList - streams.data());
        pointer.offset = dump.header().directoryRva + slot * kDirectoryEntrySize + 4;
        Append32(pointer.bytes, listSize);
        Append32(pointer.bytes, static_cast<std::uint32_t>(listAt));
    } else {
        const std::uint64_t directoryAt = appended.Align();
        appended.bytes().insert(appended.bytes().end(), directory->begin(), directory->end());
        Append32(appended.bytes(), minidump::kMemoryListStream);
        Append32(appended.bytes(), listSize);
        Append32(appended.bytes(), static_cast<std::uint32_t>(listAt));
        pointer.offset = kStreamCountOffset;
        Append32(pointer.bytes, static_cast<std::uint32_t>(streams.size() + 1));
        Append32(pointer.bytes, static_cast<std::uint32_t>(directoryAt));
    }
    // A minidump addresses its contents with 32-bit offsets.
    if (appended.end() > UINT32_MAX) {
        return {};
    }
    return {appended.Take(), std::move(pointer)};
}

}  // namespace faultkeep
