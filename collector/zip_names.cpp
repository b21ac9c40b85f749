// The end record is searched backwards from the end: it may be followed by an archive comment of
// up to 65535 bytes. Offsets of 0xFFFFFFFF and counts of 0xFFFF mean that the ZIP64 end record,
// which a locator right before the end record points at, holds the real values.
#include "collector/zip_names.h"

#include <cstdint>

namespace collector {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kEntrySize = 46;

}  // namespace

std::optional<std::vector<std::string>> CentralDirectoryNames(formats::Bytes archive) {
    using formats::ReadLe;
    if (archive.size() < kEndSize) return std::nullopt;
    std::optional<std::uint64_t> end;
    const std::uint64_t lowest =
        archive.size() >= kEndSize + 65535 ? archive.size() - kEndSize - 65535 : 0;
    for (std::uint64_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
        if (ReadLe<std::uint32_t>(archive, at) == kEndSignature) {
            end = at;
            break;
        }
    }
    if (!end) return std::nullopt;
    std::uint64_t count = *ReadLe<std::uint16_t>(archive, *end + 10);
    std::uint64_t offset = *ReadLe<std::uint32_t>(archive, *end + 16);
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {
        if (*end < kLocatorSize) return std::nullopt;
        const std::uint64_t locator = *end - kLocatorSize;
        if (ReadLe<std::uint32_t>(archive, locator) != kZip64LocatorSignature) return std::nullopt;
        const auto record = ReadLe<std::uint64_t>(archive, locator + 8);
        if (!record || ReadLe<std::uint32_t>(archive, *record) != kZip64EndSignature) {
            return std::nullopt;
        }
        const auto count64 = ReadLe<std::uint64_t>(archive, *record + 32);
        const auto offset64 = ReadLe<std::uint64_t>(archive, *record + 48);
        if (!count64 || !offset64) return std::nullopt;
        count = *count64;
        offset = *offset64;
    }
    // Each entry takes at least kEntrySize bytes, so the count cannot exceed what the file holds.
    if (count > archive.size() / kEntrySize) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto signature = ReadLe<std::uint32_t>(archive, offset);
        const auto nameLength = ReadLe<std::uint16_t>(archive, offset + 28);
        const auto extraLength = ReadLe<std::uint16_t>(archive, offset + 30);
        const auto commentLength = ReadLe<std::uint16_t>(archive, offset + 32);
        if (signature != kEntrySignature || !nameLength || !extraLength || !commentLength) {
            return std::nullopt;
        }
        const auto name = formats::Slice(archive, offset + kEntrySize, *nameLength);
        if (!name) return std::nullopt;
        names.emplace_back(name->begin(), name->end());
        offset += kEntrySize + *nameLength + *extraLength + *commentLength;
    }
    return names;
}

}  // namespace collector
