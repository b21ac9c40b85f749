#include "formats/testing/byte_writer.h"

namespace formats::testing {

ByteWriter& ByteWriter::U8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

ByteWriter& ByteWriter::U16(std::uint16_t value) {
    return U8(static_cast<std::uint8_t>(value)).U8(static_cast<std::uint8_t>(value >> 8));
}

ByteWriter& ByteWriter::U32(std::uint32_t value) {
    return U16(static_cast<std::uint16_t>(value)).U16(static_cast<std::uint16_t>(value >> 16));
}

ByteWriter& ByteWriter::U64(std::uint64_t value) {
    return U32(static_cast<std::uint32_t>(value)).U32(static_cast<std::uint32_t>(value >> 32));
}

ByteWriter& ByteWriter::Uleb(std::uint64_t value) {
    do {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        U8(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
    return *this;
}

ByteWriter& ByteWriter::Sleb(std::int64_t value) {
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        U8(done ? byte : byte | 0x80);
        if (done) {
            return *this;
        }
    }
}

ByteWriter& ByteWriter::Loc(formats::minidump::Location location) {
    return U32(static_cast<std::uint32_t>(location.size))
        .U32(static_cast<std::uint32_t>(location.rva));
}

ByteWriter& ByteWriter::Raw(const ByteVector& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

ByteWriter& ByteWriter::Zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
}

void Poke(ByteVector& bytes, std::uint64_t at, std::uint64_t value, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace formats::testing
