// Little-endian encoding into a growing record, for the tests that build images, dumps and debug
// records byte by byte: the one writer of test bytes.
#pragma once

#include "formats/minidump_reader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace formats::testing {

using ByteVector = std::vector<std::uint8_t>;

class ByteWriter {
public:
    ByteWriter& U8(std::uint8_t value);
    ByteWriter& U16(std::uint16_t value);
    ByteWriter& U32(std::uint32_t value);
    ByteWriter& U64(std::uint64_t value);
    ByteWriter& Uleb(std::uint64_t value);
    ByteWriter& Sleb(std::int64_t value);
    ByteWriter& Loc(formats::minidump::Location location);  // a minidump location descriptor
    ByteWriter& Raw(const ByteVector& bytes);
    ByteWriter& Zeros(std::size_t count);
    operator const ByteVector&() const { return bytes_; }
    const ByteVector& bytes() const { return bytes_; }

private:
    ByteVector bytes_;
};

// Overwrites `size` bytes at `at` of finished bytes with `value`, little-endian.
void Poke(ByteVector& bytes, std::uint64_t at, std::uint64_t value, unsigned size);
inline void Poke32(ByteVector& bytes, std::uint64_t at, std::uint32_t value) {
    Poke(bytes, at, value, 4);
}
inline void Poke64(ByteVector& bytes, std::uint64_t at, std::uint64_t value) {
    Poke(bytes, at, value, 8);
}

}  // namespace formats::testing
