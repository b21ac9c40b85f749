// From a dump's bytes to the Report: the dump's checks, its modules loaded, each thread's stack
// walked, and the frames named from the debug files of the symbols folders.
#pragma once

#include "crashreport/report.h"
#include "crashreport/symbols/run_apart.h"
#include "formats/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace crashreport {

struct Settings {
    std::string dumpPath;
    std::vector<std::string> symbols;  // the symbols folders; none: chosen in `buildTree`
    std::string buildTree;  // holds win32/symbols and win64/symbols
    bool allThreads = false;  // every thread's frames in the report, not only the crashing one's
    ChildLimits childLimits{};  // of each child process that reads a debug file
};

// The report on the dump `bytes` (read from `settings.dumpPath`), or one line saying why the file
// cannot be reported on: not a minidump, damaged or cut short, or of a processor this program does
// not walk. A dump without an exception (taken on demand, or of a hung process) is reported on with
// every thread's frames. A missing symbols folder or debug file is no failure: the
// report then shows module+offset and says so in its notes.
formats::Result<Report> BuildReport(std::vector<std::uint8_t> bytes, const Settings& settings);

}  // namespace crashreport
