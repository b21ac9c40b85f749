// The frame data of a PDB (the DBI stream's FrameData records and their programs from the
// string table), read with LLVM's native PDB reader, which parses the records but runs nothing;
// in the symbolizing child (symbolizing_child.h).
#pragma once

#include "crashreport/walk/frame_data.h"
#include "formats/bytes.h"
#include "formats/result.h"

#include <memory>
#include <string>
#include <vector>

namespace llvm::pdb {
class IPDBSession;
}

namespace crashreport {

// A native PDB session over a copy of `pdb` whose stream directory has been checked and cleared
// of nil streams (formats/msf.h) and whose info stream has been read (formats/pdb_identity.h), so
// that LLVM's reader can take it; every PDB this program asks LLVM about is opened here.
formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> OpenPdb(formats::Bytes pdb,
                                                                 const std::string& name);

// The frame data records of `pdb`, none when it holds no frame data (all of an x64 image's); an
// error when `pdb` is not a PDB, or is damaged in its container or its info stream. Damage in the
// frame data or the string table leaves the records or programs out, and so does a program longer
// than any compiler writes, so that the records take memory in proportion to the file.
formats::Result<std::vector<FrameDataEntry>> ReadPdbFrameData(formats::Bytes pdb);

}  // namespace crashreport
