// Function names and source lines for addresses in a module, from its debug information as either
// toolchain leaves it: DWARF (MinGW; in the image itself or in a separate debug file, both PE
// files) or CodeView in a PDB (Microsoft's tools, clang-cl, lld-link). LLVM's DWARF reader and its
// native PDB reader do the reading; a file is read once and then asked for every address.
#pragma once

#include "formats/bytes.h"
#include "formats/minidump_reader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

struct SourceLine {
    std::string function;  // demangled; empty when unknown
    std::string file;      // as the debug information names it; empty when unknown
    unsigned line = 0;     // 0 when unknown
};

// What one address resolves to: the innermost inlined function first, the function whose code
// holds the address last.
using InlineChain = std::vector<SourceLine>;

struct Symbolized {
    InlineChain chain;  // empty when the debug information knows nothing of the address
    std::optional<std::uint32_t> functionStart;  // the outermost function's first byte, an RVA
};

class DebugInfo {
public:
    enum class Kind { kDwarf, kPdb };

    // The debug information in `bytes`: a PDB, or a PE file that holds DWARF. `name` only labels
    // the error, which says why the bytes are neither or cannot be read.
    static formats::Result<std::shared_ptr<const DebugInfo>> FromBytes(
        std::vector<std::uint8_t> bytes, const std::string& name);
    static formats::Result<std::shared_ptr<const DebugInfo>> Open(const std::string& path);

    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    Kind kind() const;

    // Names and lines for the code at `rva`, an offset from the module's base.
    Symbolized Symbolize(std::uint32_t rva) const;

    struct Reader;

private:
    explicit DebugInfo(std::unique_ptr<Reader> reader);
    std::unique_ptr<Reader> reader_;
};

}  // namespace crashreport
