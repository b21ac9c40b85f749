// Reading UTF-8 one character at a time, so each output edge can tell well-formed characters from
// stray bytes: names come from dumps and debug files, which promise nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crashreport {

// One character of UTF-8: its code point and how many bytes it takes; `length` is 0 when the bytes
// at that place are not well-formed UTF-8 (a stray continuation byte, a cut-off or overlong
// sequence, a surrogate, a code point past U+10FFFF).
struct Utf8Character {
    std::uint32_t point = 0;
    std::size_t length = 0;
};

// The character that starts at `text[at]`; `at` must be inside `text`.
Utf8Character Utf8At(std::string_view text, std::size_t at);

// Whether `point` is a control character: C0, DEL or C1. Terminals act on these rather than
// show them.
bool IsControl(std::uint32_t point);

}  // namespace crashreport
