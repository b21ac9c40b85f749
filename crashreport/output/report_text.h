// The report as a person reads it: the system and the process, the exception (or that there was
// none), the crashing thread's frames, the modules, each other thread in one line (or in full,
// with every thread asked for or no crash), the streams not read, and the notes.
#pragma once

#include "crashreport/report.h"

#include <string>
#include <vector>

namespace crashreport {

// One line per frame of the thread, innermost first:
//   "#1  launcher.exe!wmain+0x2e (/src/launcher/main.cpp:12)  [unwind info]"
// An inlined function gets a line of its own above the function it was inlined into, marked
// [inlined]; a frame without a name reads "module+0xoffset".
std::vector<std::string> FormatFrames(const ReportThread& thread, int pointerDigits);

// "module!function+0xoffset (file:line)", "module+0xoffset" or the bare address: the outermost
// function of the frame.
std::string FrameText(const ReportFrame& frame, int pointerDigits);

// A thread in one line: its innermost frame and, when that has no name, the first frame below
// it that has one (one found by unwinding rather than by a scan, where there is such a frame).
std::string ShortThread(const ReportThread& thread, int pointerDigits);

// The whole report, each line ending in a line break.
std::string FormatReport(const Report& report);

}  // namespace crashreport
