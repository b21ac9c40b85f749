// Random text from the kernel's generator (getrandom): the ids of reports and the token made when
// none exists. Nothing here is predictable from the time or the process.
#pragma once

#include <cstddef>
#include <string>

namespace collector {

// `bytes` random bytes as 2 * `bytes` lowercase hex digits. Throws std::system_error when the
// kernel gives no random bytes (it blocks only before the pool is seeded, at boot).
std::string RandomHex(std::size_t bytes);

}  // namespace collector
