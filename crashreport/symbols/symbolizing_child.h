// The symbolizing child: LLVM 14's DWARF and PDB readers dereference what a damaged file leaves
// dangling (fuzzing showed it), and a debug file can be damaged even when its id matches. So a
// child process asks them, one per debug file, and sends its answers back through a pipe: when it
// dies, the caller learns that the file could not be read and goes on without its names. Nor is the
// child trusted for time or size: a file that makes LLVM loop, or answer without end, gets the
// child killed at a limit. Both directions of what the child sends are here.
#pragma once

#include "crashreport/symbols/symbolizer.h"
#include "formats/bytes.h"
#include "formats/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

// How long a child may work and how much it may send back before it is taken to be stuck. The
// largest answers seen, a hundred frames of each thread of a big process, take a few hundred KiB
// and well under a second.
struct ChildLimits {
    std::chrono::milliseconds time{20000};
    std::size_t bytes = std::size_t{64} << 20;
};

// What `work`, run in a child process, returned. The error says why there is nothing: the child
// could not be started, died, ran past `limits.time` or sent more than `limits.bytes` (then it is
// killed); it reads after "could not be read: ".
formats::Result<std::string> RunApart(const std::function<std::string()>& work, ChildLimits limits);

// What `debug` says of each of `rvas`, in their order, asked in a child process (RunApart); an
// error also when the child sent what does not read as one answer for each address.
formats::Result<std::vector<Symbolized>> SymbolizeApart(const DebugInfo& debug,
                                                        const std::vector<std::uint32_t>& rvas,
                                                        ChildLimits limits = {});

// The child's answers as it sends them: for each, whether the function's start is known, that
// start, the number of lines of its inline chain, then each line's function and file (each a
// little-endian 32-bit length and its bytes) and line number; every number little-endian, 32 bits.
std::string PackAnswers(const std::vector<Symbolized>& answers);

// `count` answers that PackAnswers wrote; nothing when the bytes hold fewer, or more.
std::optional<std::vector<Symbolized>> UnpackAnswers(formats::Bytes bytes, std::size_t count);

}  // namespace crashreport
