#include "formats/testing/byte_writer.h"

#include <stdexcept>
#include <string>

namespace formats::testing {

void Poke(ByteVector& bytes, std::uint64_t at, std::uint64_t value, unsigned size) {
    if (!PutLe(bytes, at, value, size)) {
        throw std::out_of_range("Poke of " + std::to_string(size) + " bytes at " +
                                std::to_string(at) + " of " + std::to_string(bytes.size()));
    }
}

}  // namespace formats::testing
