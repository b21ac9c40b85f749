// Text in faultkeep's messages: numbers as "0x" and lowercase hex, as the command line gives them,
// and the format layer's messages, which are ASCII.
#pragma once

#include <cstdint>
#include <string>

namespace faultkeep {

// `value` with at least `minimumDigits` digits, zeros in front.
inline std::wstring HexText(std::uint64_t value, int minimumDigits = 1) {
    std::wstring digits;
    for (; value != 0 || minimumDigits > 0; value >>= 4, --minimumDigits) {
        digits.insert(digits.begin(), L"0123456789abcdef"[value & 0xF]);
    }
    return L"0x" + digits;
}

inline std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

}  // namespace faultkeep
