#include "formats/byte_writer.h"

#include "formats/minidump_reader.h"

namespace formats {

bool PutLe(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t value,
           unsigned size) {
    if (offset > bytes.size() || bytes.size() - offset < size) {
        return false;
    }
    for (unsigned i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

ByteWriter& ByteWriter::Le(std::uint64_t value, unsigned size) {
    bytes_.resize(bytes_.size() + size);
    PutLe(bytes_, bytes_.size() - size, value, size);
    return *this;
}

ByteWriter& ByteWriter::U8(std::uint8_t value) { return Le(value, 1); }
ByteWriter& ByteWriter::U16(std::uint16_t value) { return Le(value, 2); }
ByteWriter& ByteWriter::U32(std::uint32_t value) { return Le(value, 4); }
ByteWriter& ByteWriter::U64(std::uint64_t value) { return Le(value, 8); }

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

ByteWriter& ByteWriter::PrefixedText(std::string_view text) {
    U32(static_cast<std::uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

ByteWriter& ByteWriter::Loc(const minidump::Location& location) {
    return U32(static_cast<std::uint32_t>(location.size))
        .U32(static_cast<std::uint32_t>(location.rva));
}

ByteWriter& ByteWriter::Block(Bytes bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

ByteWriter& ByteWriter::Zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
}

ByteWriter& ByteWriter::Align(std::uint64_t alignment, std::uint64_t base) {
    const std::uint64_t end = base + bytes_.size();
    return Zeros(static_cast<std::size_t>((alignment - end % alignment) % alignment));
}

}  // namespace formats
