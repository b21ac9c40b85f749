// How portable code reads the crashed process's memory: through a function the caller gives it,
// so that tests and fuzzers hand it memory of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace faultkeep {

// Reads `size` bytes of the crashed process from `address`; nullopt unless all of them read.
using ProcessReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t address,
                                                                             std::size_t size)>;

}  // namespace faultkeep
