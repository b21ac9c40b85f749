// Grouping many dumps by crash: each read dump's signature, and the groups of dumps that share
// one, as data for output/ to print.
#pragma once

#include "crashreport/report.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crashreport {

// The names that tell one crash from another: up to kSignatureFrames functions of the crashing
// thread, innermost first, inlined ones included, as "module!function"; frames without a name are
// passed over. When no frame has a name, the innermost frame's "module+0xoffset". A dump taken
// without a crash has the same of its first thread, the first name led by "no crash: ".
constexpr std::size_t kSignatureFrames = 3;
inline constexpr const char* kNoCrash = "no crash";
std::vector<std::string> Signature(const Report& report);

// One read dump as grouping sees it.
struct Crash {
    std::string path;
    std::vector<std::string> signature;
    std::uint32_t written = 0;  // the dump's own time stamp (its header's), seconds since 1970
    std::string writtenText;
    std::string exception;  // the exception in words
};

Crash CrashOf(const Report& report);

// The dumps of one signature; what it says of the crash is its newest dump's.
struct Group {
    std::vector<std::string> signature;
    std::uint32_t written = 0;
    std::string writtenText;
    std::string exception;
    std::vector<std::string> paths;  // newest first; the first is the example
};

// The groups of `crashes`, newest first by their newest dump; a tie keeps the order of the
// signatures, and within a group the order of `crashes`.
std::vector<Group> GroupCrashes(const std::vector<Crash>& crashes);

struct Unreadable {
    std::string path;
    std::string error;  // why, in one line
};

// What a run over many dumps found.
struct Grouping {
    std::size_t read = 0;  // the dumps that were read and grouped
    std::vector<Group> groups;
    std::vector<Unreadable> unreadable;
};

}  // namespace crashreport
