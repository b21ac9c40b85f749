// Numbers as this system's messages and reports spell them: "0x", then lower-case hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace formats {

// `value` with at least `digits` digits, zero-padded: Hex(0x1f) is "0x1f", Hex(0x1f, 8) is
// "0x0000001f".
inline std::string Hex(std::uint64_t value, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace formats
