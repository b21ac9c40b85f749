// The entry names of a zip archive exactly as its central directory stores them. libzip gives
// names with any NUL byte turned into a space, which would hide a name that C code elsewhere reads
// shorter than it is; the symbol upload checks these raw names as well.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/bytes.h"

namespace collector {

// The names in the central directory's order (ZIP64 archives included), or nothing when the
// end record or any directory entry does not lie inside `archive`.
std::optional<std::vector<std::string>> CentralDirectoryNames(formats::Bytes archive);

}  // namespace collector
