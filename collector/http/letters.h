// The two text rules of HTTP's headers that every reader of them needs: names and tokens compare
// without regard to ASCII case, and values lose the spaces and tabs around them.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace collector {

inline bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

inline std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace collector
