// Reading a whole file: the dumps, and the images and PDBs a symbols folder holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

// The bytes of the file at `path`; nothing when it cannot be opened (errno says why).
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path);

}  // namespace crashreport
