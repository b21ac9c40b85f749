// The frame data of a PDB (the DBI stream's FrameData records and their programs from the
// string table), read with LLVM's native PDB reader, which parses the records but runs nothing.
#pragma once

#include "crashreport/walk/frame_data.h"
#include "formats/build_id.h"
#include "formats/bytes.h"
#include "formats/result.h"

#include <memory>
#include <string>

namespace llvm::pdb {
class IPDBSession;
class PDBFile;
}

namespace crashreport {

// A native PDB session over a copy of `pdb` whose stream directory has been checked and cleared
// of nil streams (formats/msf.h), so that LLVM's reader can take it; every PDB this program
// reads is opened here.
formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> OpenPdb(formats::Bytes pdb,
                                                                 const std::string& name);

// The identity of the PDB `file`, the GUID and age an image's CodeView record names (the name is
// left empty): the GUID from its info stream, the age from its DBI stream, as debuggers take it;
// the info stream's age, which tools that rewrite a PDB after linking (source indexing) bump, only
// when there is no DBI stream. An error when the info stream is damaged. LLVM sizes the table
// of named streams at the end of that stream by the capacity it states before reading a single
// entry, so a hostile PDB could make it ask for gigabytes: every read of the info stream goes
// through here, which refuses a capacity out of proportion to the stream first.
formats::Result<formats::PdbId> ReadPdbIdentity(llvm::pdb::PDBFile& file);

struct PdbFrameData {
    formats::PdbId identity;
    FrameDataTable table;  // empty when the PDB holds no frame data (all of an x64 image's)
};

// An error when `pdb` is not a PDB, or is damaged in its container or its info stream. Damage in
// the frame data or the string table leaves the records or programs out.
formats::Result<PdbFrameData> ReadPdbFrameData(formats::Bytes pdb);

}  // namespace crashreport
