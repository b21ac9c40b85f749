// The crash report program: reads a minidump, walks the crashed thread's stack (and the others'),
// names each frame from the debug files of the symbols folders, and prints it all for a person, or
// as JSON for a script. Given a folder or several dumps, it groups them by their crash's signature.
//   crash_report [--json] [--all-threads] [--symbols DIR]... [--build-tree DIR] DUMP|FOLDER...
// --all-threads shows every thread's frames, as a dump taken without a crash always does.
// Folders given by --symbols are searched in the order given. Without --symbols, the symbols
// folder is <build tree>/win32/symbols or .../win64/symbols as the dump's processor says.
#pragma once

#include "crashreport/build_report.h"

#include <ostream>
#include <string>
#include <vector>

namespace crashreport {

enum ExitCode : int {
    kReported = 0,
    kUnreadableDump = 1,  // missing, foreign, damaged, or of another processor (any one of many)
    kUsage = 2,
};

// The whole program: prints the report on `out`, or one line on `err`; returns an ExitCode. With
// many dumps, each one that cannot be read gets its line on `err`, the groups of the others are
// printed, and the exit code is kUnreadableDump.
int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace crashreport
