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

// What the program `command[0]`, run with `command` as its arguments, wrote to its standard output,
// under the same limits and with the same errors as RunApart: so that the LLVM its work needs is
// loaded in that program alone.
formats::Result<std::string> RunProgramApart(const std::vector<std::string>& command,
                                             ChildLimits limits);

// The path of the program called `name` in the folder of the running one, where the build and an
// install put the programs of the report together.
std::string ProgramBeside(const std::string& name);

}  // namespace crashreport
