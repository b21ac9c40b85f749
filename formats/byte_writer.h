// The one way bytes of the formats are written: little-endian values, LEB128 numbers,
// length-prefixed text and blocks appended to a growing buffer, and values put over bytes already
// written. The counterpart of the checked reader (bytes.h) and the cursor (cursor.h): what one
// writes, the other reads back.
#pragma once

#include "formats/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace formats {

namespace minidump {
struct Location;
}

// Puts the low `size` bytes of `value` at `offset` of `bytes`, little-endian; false, writing
// nothing, when they do not all lie inside `bytes`.
bool PutLe(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t value, unsigned size);

class ByteWriter {
public:
    ByteWriter& U8(std::uint8_t value);
    ByteWriter& U16(std::uint16_t value);
    ByteWriter& U32(std::uint32_t value);
    ByteWriter& U64(std::uint64_t value);
    ByteWriter& Uleb(std::uint64_t value);
    ByteWriter& Sleb(std::int64_t value);
    // A 32-bit byte count, then the text: what Cursor::PrefixedText reads.
    ByteWriter& PrefixedText(std::string_view text);
    // A minidump location descriptor (MINIDUMP_LOCATION_DESCRIPTOR): the 32-bit size, then the
    // 32-bit file offset; the caller keeps both below 4 GiB, as the format does.
    ByteWriter& Loc(const minidump::Location& location);
    // The bytes as they are: what Cursor::Block reads.
    ByteWriter& Block(Bytes bytes);
    // The same from a vector, which a braced list of bytes or of two iterators also makes.
    ByteWriter& Raw(const std::vector<std::uint8_t>& bytes) { return Block(bytes); }
    ByteWriter& Zeros(std::size_t count);
    // Zeros up to the next multiple of `alignment` bytes, counted from `base`: a writer that
    // appends to a file aligns by file offsets.
    ByteWriter& Align(std::uint64_t alignment, std::uint64_t base = 0);

    std::size_t size() const { return bytes_.size(); }
    operator const std::vector<std::uint8_t>&() const { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> Take() && { return std::move(bytes_); }

private:
    ByteWriter& Le(std::uint64_t value, unsigned size);

    std::vector<std::uint8_t> bytes_;
};

}  // namespace formats
