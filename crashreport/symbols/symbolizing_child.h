// What is asked of a debug file in a child process (run_apart.h), and both directions of what the
// child sends: names and lines for addresses from DWARF or a PDB, and a PDB's frame data. The
// parent opens no debug file itself: every parse that LLVM may fail on runs in the child, which
// runs the symbolizing program (kSymbolsProgram, beside the running one), the only program of the
// report that loads LLVM.
#pragma once

#include "crashreport/symbols/run_apart.h"
#include "crashreport/symbols/symbolizer.h"
#include "crashreport/walk/frame_data.h"
#include "formats/bytes.h"
#include "formats/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

// The program that reads debug files, its arguments either of
//   symbolize <count of paths> <path>... <rva, decimal>...
//   frame-data <path>
// and its standard output the answer packed below.
inline constexpr char kSymbolsProgram[] = "crash_report_symbols";

// What a child made of a module's debug files.
struct SymbolizedFile {
    std::optional<std::size_t> read;    // which of the files it read: the first that opened
    std::vector<std::string> failures;  // why each file tried before it could not be opened
    std::vector<Symbolized> answers;    // one for each address asked, when a file was read
};

// Names and lines for each of `rvas`, in their order, from the first of `paths` (debug files of
// one module, each a PDB or a PE file with DWARF) that opens, asked in a child process; an error
// when the child failed (RunApart) or sent what does not read as the answer asked for.
formats::Result<SymbolizedFile> SymbolizeApart(const std::vector<std::string>& paths,
                                               const std::vector<std::uint32_t>& rvas,
                                               ChildLimits limits);

// The frame data of the PDB at `path`, read in a child process: no records when the PDB holds
// none or cannot be read as one; an error when the child failed or sent what does not read.
formats::Result<std::vector<FrameDataEntry>> ReadFrameDataApart(const std::string& path,
                                                                ChildLimits limits);

// The child's answers as it sends them, every number little-endian, 32 bits, and every text a
// little-endian 32-bit length and its bytes. A symbolizing: the index of the file read (the count
// of files when none was), the number of failures and each one's text, then for each address
// whether the function's start is known, that start, the number of lines of its inline chain,
// and each line's function, file and line number.
std::string PackSymbolized(const SymbolizedFile& symbolized);

// What PackSymbolized wrote, asked of `paths` files and `rvas` addresses; nothing when the bytes
// hold less, or more, or name a file that was not asked about.
std::optional<SymbolizedFile> UnpackSymbolized(formats::Bytes bytes, std::size_t paths,
                                               std::size_t rvas);

// Frame data: the number of records, then each one's start, code size, locals, parameters and
// saved registers sizes and its program's text.
std::string PackFrameData(const std::vector<FrameDataEntry>& entries);

// What PackFrameData wrote; nothing when the bytes hold less, or more.
std::optional<std::vector<FrameDataEntry>> UnpackFrameData(formats::Bytes bytes);

}  // namespace crashreport
