// The frame data of a PDB (the DBI stream's FrameData records and their programs from the
// string table), read with LLVM's native PDB reader, which parses the records but runs nothing.
#pragma once

#include "crashreport/bytes.h"
#include "crashreport/frame_data.h"
#include "crashreport/pe_image.h"

#include <cstdint>
#include <optional>

namespace llvm::pdb {
class PDBFile;
}

namespace crashreport {

// Whether the table of named streams at the end of `file`'s info stream states a capacity in
// proportion to the stream. LLVM sizes that table by the stated capacity before it reads a single
// entry, so a damaged or hostile PDB can make getPDBInfoStream() ask for gigabytes: check this
// first.
bool NamedStreamTableFits(const llvm::pdb::PDBFile& file);

struct PdbFrameData {
    BuildId guid{};  // the PDB's own identity, which an image's CodeView record names
    std::uint32_t age = 0;
    FrameDataTable table;  // empty when the PDB holds no frame data (all of an x64 image's)
};

// Nothing when `pdb` is not a PDB, or is damaged in its container or its info stream. Damage in
// the frame data or the string table leaves the records or programs out.
std::optional<PdbFrameData> ReadPdbFrameData(Bytes pdb);

}  // namespace crashreport
