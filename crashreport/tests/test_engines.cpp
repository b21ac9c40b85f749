// The test engines' paths, their marks' lines, and code found in them by name.
#include "crashreport/tests/test_engines.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace crashreport::testing {

std::string EnginePath(const std::string& name) {
    return std::string(TEST_ENGINES) + "/" + name;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Lines count from 1 and the first match wins. A source that cannot be opened yields no lines, so
// it ends in the same exception as a missing mark.
unsigned MarkLine(const std::string& mark) {
    std::ifstream source(TEST_ENGINE_SOURCE);
    unsigned number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        const std::string tail = "// mark: " + mark;
        // The mark has to close the line: a trailing space or carriage return keeps it from
        // matching. The size test comes first because the subtraction would wrap on a line shorter
        // than the tail.
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return number;
        }
    }
    throw std::runtime_error("no mark " + mark + " in " TEST_ENGINE_SOURCE);
}

std::optional<std::uint32_t> FindCode(const DebugInfo& debug, const formats::PeImage& image,
                                      const std::vector<std::string>& functions) {
    for (const formats::PeSection& section : image.sections()) {
        if (!section.executable()) {
            continue;
        }
        // Tries each byte address, not just instruction starts. The chain must have as many names
        // as were asked for, so {"Fault", "Crash"} does not match code where "Store" is inlined
        // into them as well.
        for (std::uint32_t rva = section.rva; rva < section.rva + section.virtualSize; ++rva) {
            const InlineChain chain = debug.Symbolize(rva).chain;
            if (chain.size() != functions.size()) {
                continue;
            }
            bool all = true;
            for (std::size_t i = 0; i < chain.size(); ++i) {
                all = all && chain[i].function.find(functions[i]) != std::string::npos;
            }
            if (all) {
                return rva;
            }
        }
    }
    return std::nullopt;
}

}  // namespace crashreport::testing
