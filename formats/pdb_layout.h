// The PDB layout past the MSF container (msf.h): where each field of a PDB's streams that this
// system reads lies, named once (LLVM's PDB documentation, "The PDB Info Stream" and "The DBI
// Stream"). LLVM's reader reads the rest; these are what is read or checked before it does.
#pragma once

#include <cstdint>

namespace formats::pdb {

// The fixed streams: the info stream, and the DBI stream (debug information: modules, section
// contributions, the frame data's stream).
inline constexpr std::uint32_t kInfoStream = 1;
inline constexpr std::uint32_t kDbiStream = 3;

// The info stream's header (PdbStreamHeader): the version, the signature (a time stamp), the age
// and the GUID, 4 + 4 + 4 + 16 bytes; the table of named streams follows it, after the size of its
// names and the names themselves: the table's size, then its capacity.
inline constexpr std::uint64_t kInfoAgeOffset = 8;
inline constexpr std::uint64_t kInfoGuidOffset = 12;
inline constexpr std::uint64_t kInfoHeaderSize = 28;

// The DBI stream's header (DbiStreamHeader), 64 bytes: a signature of -1, the version, then the
// age, which the image's CodeView record repeats.
inline constexpr std::uint32_t kDbiSignature = 0xFFFFFFFF;
inline constexpr std::uint64_t kDbiAgeOffset = 8;
inline constexpr std::uint64_t kDbiHeaderSize = 64;

}  // namespace formats::pdb
