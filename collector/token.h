// The collector's one secret: the token that opens the page, the API and the symbol upload. It is
// read from a file, or made (random) into a new file of mode 0600 when the file does not exist;
// nothing is built in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// Fewer characters than this cannot hold 128 bits, even as hex digits.
constexpr std::size_t kShortestToken = 32;

// The token in `path` (its first line, without surrounding white space). When `path` does not
// exist it is created, mode 0600, with a new random token of 32 bytes in hex. Throws
// std::runtime_error with a line for a person when the file cannot be read or made, when others
// than its owner may read or write it (the token would be theirs), or when its token is empty or
// shorter than kShortestToken.
std::string LoadOrCreateToken(const std::string& path);

// Whether `given` equals `expected`, in a time that depends on their lengths only, not on where
// they first differ.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace collector
