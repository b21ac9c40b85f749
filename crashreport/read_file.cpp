// Reading a whole file.
#include "crashreport/read_file.h"

#include <fstream>

namespace crashreport {

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk).gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    }
    return bytes;
}

}  // namespace crashreport
