// Runs the dump reader as a child process held within limits: address space and CPU time set in
// the child (setrlimit), wall-clock time watched by the parent, which kills the child's whole
// process group when it runs over, and output read up to a bound. Whatever the reader does (hang,
// crash, loop, print without end), the caller gets an answer in bounded time and memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace collector {

struct ReaderLimits {
    std::chrono::milliseconds wallTime{60000};
    std::uint64_t cpuSeconds = 60;
    std::uint64_t addressSpaceBytes = std::uint64_t{4} << 30;
    std::size_t outputBytes = 64u << 20;  // standard output; standard error keeps its first 64 KiB
};

struct ReaderRun {
    enum class Outcome { kExited, kSignalled, kTimedOut, kOutputTooLarge, kNotStarted };
    Outcome outcome = Outcome::kNotStarted;
    int exitCode = -1;  // kExited
    int signal = 0;     // kSignalled
    std::string output;
    std::string errors;

    // One line for a person: "exited with 1: <first line of errors>", "killed by signal 11", ...
    std::string Describe() const;
};

// Runs `arguments` (the program's path first, no search of PATH) with no standard input.
ReaderRun RunReader(const std::vector<std::string>& arguments, const ReaderLimits& limits);

}  // namespace collector
