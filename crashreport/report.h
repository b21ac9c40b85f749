// A crash report as a person reads it, and its text.
#pragma once

#include "crashreport/stack_walk.h"
#include "crashreport/symbol_store.h"
#include "crashreport/symbolizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

struct ReportFrame {
    FoundBy foundBy = FoundBy::kContext;
    std::uint64_t pc = 0;
    std::string module;                           // file name; empty when the pc lies in no module
    std::uint64_t moduleOffset = 0;               // pc - module base
    InlineChain source;                           // empty without a debug file
    std::optional<std::uint64_t> functionOffset;  // pc - start of the function holding the code
};

struct ReportThread {
    std::uint32_t id = 0;
    std::vector<ReportFrame> frames;
    bool cutShort = false;
};

struct ReportModule {
    std::string name;
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::string version;  // "1.0.0.0", or empty
    std::string buildId;  // 32 hex digits, or empty
    bool debugFile = false;  // names and lines were at hand: a DWARF debug file or a PDB
    bool image = false;      // the image was at hand, from the dump or a symbols folder
    bool pdb = false;        // the debug file is a PDB
    std::optional<std::uint32_t> age;  // the CodeView record's, when the dump or image gives it
    std::uint32_t timeDateStamp = 0;
    std::string debugPath;  // the debug file used
    std::string imagePath;  // the image file used; empty when the image came from the dump
    std::vector<Mismatch> mismatches;  // files with the module's name and another id, never used
};

struct Report {
    std::string dumpPath;
    std::string written;  // the dump's time stamp, UTC
    std::uint32_t writtenStamp = 0;  // the same in seconds since 1970
    std::string system;
    std::string symbols;  // the symbols directories, each saying when it does not exist
    std::vector<std::string> symbolDirectories;
    int pointerDigits = 16;
    std::string architecture;  // "x86" or "x86-64"
    std::uint32_t exceptionCode = 0;
    std::string exception;  // DescribeException's line
    std::uint64_t exceptionAddress = 0;
    ReportThread crashing;
    std::vector<ReportModule> modules;
    std::vector<ReportThread> others;
    std::vector<std::string> notes;  // what kept names or lines from being found
};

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

std::string FormatReport(const Report& report);

// A JSON string: quotes, backslashes and control characters escaped; bytes of 0x80 and above pass
// as they are (the dump's names are UTF-8 already).
std::string JsonString(const std::string& text);

// A JSON object, its members written in the order added as `"key": value`; values are JSON
// already.
class JsonObject {
public:
    JsonObject& Add(const std::string& key, const std::string& json);
    std::string Text() const { return "{" + text_ + "}"; }

private:
    std::string text_;
};

// A JSON array of `items`, each JSON already.
std::string JsonArray(const std::vector<std::string>& items);

// The same facts as FormatReport's as one JSON object (its shape is in the README).
std::string FormatJson(const Report& report);

// The names that tell one crash from another: up to kSignatureFrames functions of the crashing
// thread, innermost first, inlined ones included, as "module!function"; frames without a name are
// passed over. When no frame has a name, the innermost frame's "module+0xoffset".
constexpr std::size_t kSignatureFrames = 3;
std::vector<std::string> Signature(const Report& report);

}  // namespace crashreport
