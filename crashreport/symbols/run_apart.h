// Work done in a child process, for LLVM's DWARF and PDB readers: LLVM 14's readers dereference
// what a damaged file leaves dangling (fuzzing showed it), and a debug file can be damaged even
// when its id matches. So a child process asks them and sends its answer back through a pipe: when
// it dies, the caller learns that the file could not be read and goes on without it. Nor is the
// child trusted for time or size: a file that makes LLVM loop, or answer without end, gets the
// child killed at a limit.
#pragma once

#include "formats/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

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

}  // namespace crashreport
