// crash_report_symbols: the symbolizing child's program (symbolizing_child.h), which asks LLVM's
// readers about one module's debug files and writes the packed answer to its standard output.
// It alone links LLVM, so that crash_report starts without loading it.
#include "crashreport/read_file.h"
#include "crashreport/symbols/pdb_frame_data.h"
#include "crashreport/symbols/symbolizer.h"
#include "crashreport/symbols/symbolizing_child.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace crashreport {
namespace {

std::optional<std::uint32_t> NumberOf(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Names and lines for each of `rvas` from the first of `paths` that opens.
SymbolizedFile Symbolize(const std::vector<std::string>& paths,
                         const std::vector<std::uint32_t>& rvas) {
    SymbolizedFile symbolized;
    for (std::size_t n = 0; n < paths.size() && !symbolized.read; ++n) {
        const formats::Result<std::shared_ptr<const DebugInfo>> debug = DebugInfo::Open(paths[n]);
        if (!debug) {
            symbolized.failures.push_back(debug.error());
            continue;
        }
        symbolized.read = n;
        for (const std::uint32_t rva : rvas) {
            symbolized.answers.push_back((*debug)->Symbolize(rva));
        }
    }
    return symbolized;
}

// No records when the file cannot be read as a PDB.
std::vector<FrameDataEntry> FrameDataOf(const std::string& path) {
    if (const std::optional<std::vector<std::uint8_t>> bytes = ReadFile(path)) {
        if (formats::Result<std::vector<FrameDataEntry>> read = ReadPdbFrameData(*bytes)) {
            return std::move(read).Take();
        }
    }
    return {};
}

// The packed answer to the arguments after the program's name; nothing when they ask nothing
// this program answers.
std::optional<std::string> Answer(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && arguments[0] == "frame-data") {
        return PackFrameData(FrameDataOf(arguments[1]));
    }
    if (arguments.size() < 2 || arguments[0] != "symbolize") {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> count = NumberOf(arguments[1]);
    if (!count || *count > arguments.size() - 2) {
        return std::nullopt;
    }
    const auto firstRva = arguments.begin() + 2 + *count;
    std::vector<std::string> paths(arguments.begin() + 2, firstRva);
    std::vector<std::uint32_t> rvas;
    for (auto rva = firstRva; rva != arguments.end(); ++rva) {
        const std::optional<std::uint32_t> number = NumberOf(*rva);
        if (!number) {
            return std::nullopt;
        }
        rvas.push_back(*number);
    }
    return PackSymbolized(Symbolize(paths, rvas));
}

}  // namespace
}  // namespace crashreport

int main(int argc, char** argv) {
    const std::optional<std::string> answer =
        crashreport::Answer(std::vector<std::string>(argv + 1, argv + argc));
    if (!answer) {
        std::fprintf(stderr, "usage: %s symbolize COUNT PATH... RVA... | frame-data PATH\n",
                     crashreport::kSymbolsProgram);
        return 2;
    }
    return std::fwrite(answer->data(), 1, answer->size(), stdout) == answer->size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
