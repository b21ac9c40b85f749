#include "faultkeep/stack_memory.h"

#include <algorithm>

namespace faultkeep {

std::uint64_t StackBytesToAdd(std::uint64_t stackPointer, std::uint64_t regionEnd) {
    return regionEnd <= stackPointer ? 0 : std::min(regionEnd - stackPointer, kMaxAddedStack);
}

formats::minidump::AddressRange FaultingStack(const CrashFacts& facts) {
    return {facts.stackPointer,
            facts.stackPointer + StackBytesToAdd(facts.stackPointer, facts.stackRegionEnd)};
}

std::vector<formats::minidump::Edit> MemoryEdits(const formats::minidump::Minidump& dump,
                                                 const formats::minidump::AddressRange& range,
                                                 const ProcessReader& read) {
    if (!dump.Memory()) {
        return {};
    }
    // The bytes stay here until the edits are made: the pieces only point at them.
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<formats::minidump::AddressRange> where;
    for (const formats::minidump::AddressRange& missing : dump.Missing(range)) {
        if (auto bytes =
                read(missing.start, static_cast<std::size_t>(missing.end - missing.start))) {
            parts.push_back(std::move(*bytes));
            where.push_back(missing);
        }
    }
    std::vector<formats::minidump::MemoryPiece> pieces;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        pieces.push_back({where[i].start, formats::Bytes(parts[i])});
    }
    return pieces.empty() ? std::vector<formats::minidump::Edit>{}
                          : formats::minidump::MemoryListEdits(dump, pieces);
}

}  // namespace faultkeep
