#include "faultkeep/stack_memory.h"

#include "faultkeep/crash_facts.h"

#include <algorithm>

namespace faultkeep {
namespace {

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

}  // namespace

std::uint64_t StackBytesToAdd(std::uint64_t stackPointer, std::uint64_t regionEnd) {
    return regionEnd <= stackPointer ? 0 : std::min(regionEnd - stackPointer, kMaxAddedStack);
}

std::vector<minidump::Edit> MemoryEdits(const minidump::Minidump& dump, std::uint64_t start,
                                  const std::vector<std::uint8_t>& memory) {
    if (!dump.Memory() || memory.empty() || start + memory.size() < start) {
        return {};
    }
    const std::vector<AddressRange> missing =
        Missing(start, start + memory.size(), HeldRanges(dump));
    if (missing.empty()) {
        return {};
    }

    std::vector<minidump::MemoryPiece> pieces;
    for (const AddressRange& range : missing) {
        pieces.push_back({range.start, formats::Bytes(memory).subspan(range.start - start,
                                                                      range.end - range.start)});
    }
    return minidump::MemoryListEdits(dump, pieces);
}

}  // namespace faultkeep
