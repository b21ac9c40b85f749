// The build id that ties a PE image to its debug file, and the ways crash tooling spells it.
//
// Linkers write it as a CodeView record in the "RSDS" form (Microsoft's PDB 7.0 record): "RSDS",
// a GUID, an age and the PDB's path. The image's debug directory holds it; a minidump copies it
// into its module record.
#pragma once

#include "formats/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace formats {

// The GUID of an RSDS record as the file stores it: Data1, Data2 and Data3 little-endian numbers,
// then Data4's 8 bytes.
using BuildId = std::array<std::uint8_t, 16>;

// What an RSDS record says.
struct PdbId {
    BuildId guid{};
    std::uint32_t age = 0;
    std::string pdbName;  // up to the first NUL, or the record's end

    bool operator==(const PdbId&) const = default;
};

// The record's contents, when `record` is a whole RSDS record: its signature, GUID and age.
std::optional<PdbId> ParseRsds(Bytes record);

// The build id as binutils and gdb spell it, and so the name of a separate debug file: the GUID
// in its usual text order (the three numbers most significant byte first, then Data4 as stored),
// 32 lower-case hex digits, as `objdump -p` prints it.
std::string BuildIdText(const BuildId& id);

// The form Microsoft's symbol stores file a PDB under: the GUID's 32 hex digits in the same order,
// upper case, then the age in hex, e.g. "9A3F0C21B4D84E1A8F21C3D4E5F60718" "2".
std::string SymbolStoreId(const PdbId& id);

// The form they file an image under: its TimeDateStamp as 8 hex digits, then its SizeOfImage,
// e.g. "5E000000" "6000".
std::string ImageStoreId(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);

}  // namespace formats
