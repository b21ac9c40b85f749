// Function names and source lines from a debug file, by binutils' addr2line: one run per debug
// file for all the addresses the report needs from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crashreport {

struct SourceLine {
    std::string function;  // demangled; empty when unknown
    std::string file;      // as the debug information names it; empty when unknown
    unsigned line = 0;     // 0 when unknown
};

// What one address resolves to: the innermost inlined function first, the function whose code
// holds the address last. Never empty.
using InlineChain = std::vector<SourceLine>;

// The output of `addr2line -a -f -i` for `count` addresses, each block starting with the address
// line; names are demangled here. Nothing when the blocks do not match: fewer or more than `count`,
// or a block without its name and line pairs.
std::optional<std::vector<InlineChain>> ParseAddr2Line(std::string_view output, std::size_t count);

// Runs `tool` (an addr2line) on `debugFile` for `addresses`, which are in the file's own address
// space (its image base plus the offset in the module). Nothing, with `error` saying why, when the
// tool does not start, fails, or answers with something else.
std::optional<std::vector<InlineChain>> Symbolize(const std::string& tool,
                                                  const std::string& debugFile,
                                                  std::span<const std::uint64_t> addresses,
                                                  std::string& error);

}  // namespace crashreport
