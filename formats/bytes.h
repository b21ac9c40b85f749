// The one way bytes of an untrusted file are read (images, dumps, unwind tables, debug records):
// little-endian, every read checked against the span it reads from, so that a damaged file gives
// "no value" rather than a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace formats {

using Bytes = std::span<const std::uint8_t>;

template <typename T>
std::optional<T> ReadLe(Bytes bytes, std::uint64_t offset) {
    static_assert(std::is_unsigned_v<T>);
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
    }
    return value;
}

// A field of a record already taken whole, at an offset named in a layout header: a record cut
// short by damage gives 0 for the fields it lacks, so that its reader checks the record's size
// once rather than every field.
template <typename T>
T Field(Bytes record, std::uint64_t offset) {
    return ReadLe<T>(record, offset).value_or(0);
}

// `size` bytes from `offset`, or nothing when they do not all lie inside `bytes`.
inline std::optional<Bytes> Slice(Bytes bytes, std::uint64_t offset, std::uint64_t size) {
    if (offset > bytes.size() || bytes.size() - offset < size) {
        return std::nullopt;
    }
    return bytes.subspan(offset, size);
}

}  // namespace formats
