// A cursor over untrusted bytes, on the layer's checked reader: it reads forward, and a read past
// its end sets a sticky failure and gives 0, so that a parse checks once, at the end of a record.
// Fixed-size little-endian values, LEB128 numbers (DWARF), NUL-terminated and length-prefixed text
// and blocks.
#pragma once

#include "formats/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace formats {

// Reads `bytes` from `position` up to `end` (at most the span's end); a start past the end has
// failed already.
class Cursor {
public:
    Cursor(Bytes bytes, std::uint64_t position, std::uint64_t end)
        : bytes_(bytes),
          position_(position),
          end_(end < bytes.size() ? end : bytes.size()),
          failed_(position > end_) {}

    std::uint64_t position() const { return position_; }
    bool atEnd() const { return failed_ || position_ >= end_; }
    bool failed() const { return failed_; }

    template <typename T>
    T Fixed() {
        const std::optional<T> value =
            position_ + sizeof(T) <= end_ ? ReadLe<T>(bytes_, position_) : std::nullopt;
        position_ += sizeof(T);
        failed_ = failed_ || !value;
        return value.value_or(0);
    }
    std::uint8_t U8() { return Fixed<std::uint8_t>(); }

    std::uint64_t Uleb() {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t byte = U8();
            if (shift < 64) {
                value |= std::uint64_t{byte & 0x7Fu} << shift;
            }
            if (failed_ || (byte & 0x80) == 0) {
                return value;
            }
        }
    }
    std::int64_t Sleb() {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = U8();
            if (shift < 64) {
                value |= std::uint64_t{byte & 0x7Fu} << shift;
            }
            shift += 7;
        } while (!failed_ && (byte & 0x80) != 0);
        if (shift < 64 && (byte & 0x40) != 0) {
            value |= ~std::uint64_t{0} << shift;
        }
        return static_cast<std::int64_t>(value);
    }
    std::string String() {
        std::string text;
        for (char c = static_cast<char>(U8()); !failed_ && c != '\0'; c = static_cast<char>(U8())) {
            text += c;
        }
        return text;
    }
    // A 32-bit byte count, then that many bytes of text: what ByteWriter::PrefixedText writes.
    std::string PrefixedText() {
        const Bytes text = Block(Fixed<std::uint32_t>());
        return std::string(text.begin(), text.end());
    }
    Bytes Block(std::uint64_t size) {
        if (failed_ || size > end_ - position_) {
            failed_ = true;
            return {};
        }
        const Bytes block = bytes_.subspan(position_, size);
        position_ += size;
        return block;
    }
    void Skip(std::uint64_t size) { Block(size); }

private:
    Bytes bytes_;
    std::uint64_t position_;
    std::uint64_t end_;
    bool failed_;
};

}  // namespace formats
