// The frame data of a PDB (the DBI stream's FrameData records and their programs from the
// string table), read with LLVM's native PDB reader, which parses the records but runs nothing.
#pragma once

#include "formats/bytes.h"
#include "crashreport/frame_data.h"
#include "formats/pe_image.h"

#include <cstdint>
#include <optional>

namespace llvm::pdb {
class PDBFile;
}

namespace crashreport {

// A PDB's own identity, from its info stream: what an image's CodeView record names.
struct PdbIdentity {
    formats::BuildId guid{};
    std::uint32_t age = 0;
};

// The identity of the PDB `file`; nothing when its info stream is damaged. LLVM sizes the table
// of named streams at the end of that stream by the capacity it states before reading a single
// entry, so a hostile PDB could make it ask for gigabytes: every read of the info stream goes
// through here, which refuses a capacity out of proportion to the stream first.
std::optional<PdbIdentity> ReadPdbIdentity(llvm::pdb::PDBFile& file);

struct PdbFrameData {
    PdbIdentity identity;
    FrameDataTable table;  // empty when the PDB holds no frame data (all of an x64 image's)
};

// Nothing when `pdb` is not a PDB, or is damaged in its container or its info stream. Damage in
// the frame data or the string table leaves the records or programs out.
std::optional<PdbFrameData> ReadPdbFrameData(formats::Bytes pdb);

}  // namespace crashreport
