// A change to a written dump file, worked out by portable code and applied by faultkeep.
#pragma once

#include <cstdint>
#include <vector>

namespace faultkeep {

// `bytes` to write at `offset` of the dump file.
struct FileEdit {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;

    bool operator==(const FileEdit&) const = default;
};

}  // namespace faultkeep
