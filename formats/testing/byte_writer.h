// The tests build images, dumps and debug records with the layer's own writer, and damage finished
// bytes with Poke: one little-endian encoder for the product and its tests.
#pragma once

#include "formats/byte_writer.h"

#include <cstdint>
#include <vector>

namespace formats::testing {

using ByteVector = std::vector<std::uint8_t>;
using formats::ByteWriter;

// Overwrites `size` bytes at `at` of finished bytes with `value`, little-endian; throws
// std::out_of_range when they do not all lie inside, so that a test's mistake stops it.
void Poke(ByteVector& bytes, std::uint64_t at, std::uint64_t value, unsigned size);
inline void Poke32(ByteVector& bytes, std::uint64_t at, std::uint32_t value) {
    Poke(bytes, at, value, 4);
}
inline void Poke64(ByteVector& bytes, std::uint64_t at, std::uint64_t value) {
    Poke(bytes, at, value, 8);
}

}  // namespace formats::testing
