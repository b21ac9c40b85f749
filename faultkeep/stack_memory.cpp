#include "faultkeep/stack_memory.h"

#include <algorithm>

namespace faultkeep {

std::uint64_t StackBytesToAdd(std::uint64_t stackPointer, std::uint64_t regionEnd) {
    return regionEnd <= stackPointer ? 0 : std::min(regionEnd - stackPointer, kMaxAddedStack);
}

std::vector<formats::minidump::Edit> MemoryEdits(const formats::minidump::Minidump& dump,
                                                 std::uint64_t start,
                                                 const std::vector<std::uint8_t>& memory) {
    if (!dump.Memory() || memory.empty() || start + memory.size() < start) {
        return {};
    }
    const std::vector<formats::minidump::AddressRange> missing =
        dump.Missing({start, start + memory.size()});
    if (missing.empty()) {
        return {};
    }

    std::vector<formats::minidump::MemoryPiece> pieces;
    for (const formats::minidump::AddressRange& range : missing) {
        pieces.push_back({range.start, formats::Bytes(memory).subspan(range.start - start,
                                                                      range.end - range.start)});
    }
    return formats::minidump::MemoryListEdits(dump, pieces);
}

}  // namespace faultkeep
