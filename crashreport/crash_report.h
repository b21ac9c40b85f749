// The crash report program: reads a minidump, walks the crashed thread's stack (and the others'),
// names each frame from the debug files of the symbols folders, and prints it all for a person, or
// as JSON for a script. Given a folder or several dumps, it groups them by their crash's signature.
//   crash_report [--json] [--symbols DIR]... [--build-tree DIR] DUMP|FOLDER...
// Folders given by --symbols are searched in the order given. Without --symbols, the symbols
// folder is <build tree>/win32/symbols or .../win64/symbols as the dump's processor says.
#pragma once

#include "crashreport/report.h"
#include "formats/minidump_reader.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace crashreport {

enum ExitCode : int {
    kReported = 0,
    kUnreadableDump = 1,  // missing, foreign, damaged, or not a crash dump (any one of many)
    kUsage = 2,
};

struct Settings {
    std::string dumpPath;
    std::vector<std::string> symbols;  // the symbols folders; none: chosen in `buildTree`
    std::string buildTree;  // holds win32/symbols and win64/symbols
};

// The report on the dump `bytes` (read from `settings.dumpPath`), or one line saying why the file
// cannot be reported on: not a minidump, damaged or cut short, without an exception, or of a
// processor this program does not walk. A missing symbols folder or debug file is no failure: the
// report then shows module+offset and says so in its notes.
formats::Result<Report> BuildReport(std::vector<std::uint8_t> bytes, const Settings& settings);

// The whole program: prints the report on `out`, or one line on `err`; returns an ExitCode. With
// many dumps, each one that cannot be read gets its line on `err`, the groups of the others are
// printed, and the exit code is kUnreadableDump.
int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace crashreport
