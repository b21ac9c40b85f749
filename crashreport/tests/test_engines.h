// The engines that the test build makes with each toolchain (engines/nested_engine.cpp and
// crashreport/tests/CMakeLists.txt): their paths, the lines of their marks, and the addresses in
// them that the tests ask about.
#pragma once

#include "crashreport/symbols/symbolizer.h"
#include "formats/pe_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashreport::testing {

// TEST_ENGINES/`name`, e.g. "msvc_x64.pdb".
std::string EnginePath(const std::string& name);

std::vector<std::uint8_t> ReadBytes(const std::string& path);

// The line of the engine's source that ends with "// mark: `mark`".
unsigned MarkLine(const std::string& mark);

// The first RVA in the image's code whose names end, outermost last, with `functions` (each
// name only has to hold the text given), e.g. {"Store", "Fault", "Crash"}.
std::optional<std::uint32_t> FindCode(const DebugInfo& debug, const formats::PeImage& image,
                                      const std::vector<std::string>& functions);

}  // namespace crashreport::testing
