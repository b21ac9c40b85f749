// A 64-bit millisecond count made from a 32-bit one that wraps after 49.7 days, for systems that
// have only the 32-bit one (Windows XP's GetTickCount).
#pragma once

#include <cstdint>

namespace platform {

// `state` is the count returned last time (0 before the first call): its high half counts the
// wraps seen so far, its low half is the 32-bit count read then. Returns the count for `now`.
// Assumes it is asked at least once every 49.7 days.
constexpr std::uint64_t ExtendTickCount(std::uint64_t state, std::uint32_t now) {
    std::uint64_t wraps = state >> 32;
    if (now < static_cast<std::uint32_t>(state)) {
        ++wraps;
    }
    return (wraps << 32) | now;
}

}  // namespace platform
