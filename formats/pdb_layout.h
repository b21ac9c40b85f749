// The PDB layout past the MSF container (msf.h): where each field of a PDB's streams that this
// system reads lies, named once (LLVM's PDB documentation, "The PDB Info Stream"). LLVM's reader
// reads the rest; these are what is checked before it does.
#pragma once

#include <cstdint>

namespace formats::pdb {

// The info stream's header (PdbStreamHeader): the version, the signature (a time stamp), the age
// and the GUID, 4 + 4 + 4 + 16 bytes; the table of named streams follows it.
inline constexpr std::uint64_t kInfoHeaderSize = 28;

}  // namespace formats::pdb
