// What an exception record says, in words: the code's name and, where the code defines its
// parameters, what they mean.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace crashreport {

// "access violation", "stack overflow", ...; empty for a code this table does not know.
std::string ExceptionName(std::uint32_t code);

// One line: the code in hex, its name, and for an access violation (or an in-page error) whether
// memory was read, written or executed and at which address, e.g.
//   "0xC0000005 access violation: write to 0x0000000000000010"
// A fail-fast, which shares the stack buffer overrun's code, is named by its sub-code (the first
// parameter), e.g. "0xC0000409 fail-fast, fatal app exit".
// `parameters` are the record's parameters as the dump holds them; `pointerDigits` (8 or 16)
// is how wide an address of the crashed process is written.
std::string DescribeException(std::uint32_t code, std::span<const std::uint64_t> parameters,
                              int pointerDigits);

}  // namespace crashreport
