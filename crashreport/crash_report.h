// The crash report program: reads a minidump, walks the crashed thread's stack (and the others'),
// names each frame from the debug files of a symbols directory, and prints it all for a person.
//   crash_report DUMP [--symbols DIR | --build-tree DIR]
// Without --symbols, the symbols directory is <build tree>/win32/symbols or .../win64/symbols as
// the dump's processor architecture says.
#pragma once

#include "crashreport/report.h"
#include "minidump/minidump_reader.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace crashreport {

enum ExitCode : int {
    kReported = 0,
    kUnreadableDump = 1,  // missing, foreign, damaged, or not a crash dump
    kUsage = 2,
};

struct Settings {
    std::string dumpPath;
    std::string symbols;    // the symbols directory; empty: chosen in `buildTree`
    std::string buildTree;  // holds win32/symbols and win64/symbols
};

// The report on the dump `bytes` (read from `settings.dumpPath`), or one line saying why the file
// cannot be reported on: not a minidump, damaged or cut short, without an exception, or of a
// processor this program does not walk. A missing symbols directory, debug file or addr2line is
// no failure: the report then shows module+offset and says so in its notes.
minidump::Result<Report> BuildReport(std::vector<std::uint8_t> bytes, const Settings& settings);

// The whole program: prints the report on `out`, or one line on `err`; returns an ExitCode.
int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace crashreport
