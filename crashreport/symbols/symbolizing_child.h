// The symbolizing child: LLVM 14's DWARF and PDB readers dereference what a damaged file leaves
// dangling (fuzzing showed it), and a debug file can be damaged even when its id matches. So a
// child process asks them, one per debug file, and sends its answers back through a pipe: when it
// dies, the caller learns that the file could not be read and goes on without its names. Both
// directions of what the child sends are here.
#pragma once

#include "crashreport/symbols/symbolizer.h"
#include "formats/bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

// What `debug` says of each of `rvas`, in their order, asked in a child process; nothing when the
// child could not be started, died, or sent what does not read as one answer for each address.
std::optional<std::vector<Symbolized>> SymbolizeApart(const DebugInfo& debug,
                                                      const std::vector<std::uint32_t>& rvas);

// The child's answers as it sends them: for each, whether the function's start is known, that
// start, the number of lines of its inline chain, then each line's function and file (each a
// little-endian 32-bit length and its bytes) and line number; every number little-endian, 32 bits.
std::string PackAnswers(const std::vector<Symbolized>& answers);

// `count` answers that PackAnswers wrote; nothing when the bytes hold fewer, or more.
std::optional<std::vector<Symbolized>> UnpackAnswers(formats::Bytes bytes, std::size_t count);

}  // namespace crashreport
