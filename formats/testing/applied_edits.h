// A dump file as it reads after the minidump writer's edits, applied in memory for the tests and
// fuzzers that check what the edits make of a dump. Header-only, so that fuzzers built from
// sources can use it.
#pragma once

#include "formats/minidump_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace formats::testing {

// `file` after `edits`, written in order as faultkeep writes them; a write past the end grows it.
inline std::vector<std::uint8_t> Applied(std::vector<std::uint8_t> file,
                                         const std::vector<formats::minidump::Edit>& edits) {
    for (const formats::minidump::Edit& edit : edits) {
        const auto end = static_cast<std::size_t>(edit.offset + edit.bytes.size());
        file.resize(std::max(file.size(), end));
        std::copy(edit.bytes.begin(), edit.bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(edit.offset));
    }
    return file;
}

}  // namespace formats::testing
