// The identity of a PDB, the GUID and age an image's CodeView record names, read from the PDB's
// fixed headers alone: symbol folders ask it of every PDB that bears a module's name, and no
// reader of the rest of the file needs to run for that.
#pragma once

#include "formats/build_id.h"
#include "formats/bytes.h"
#include "formats/result.h"

namespace formats::pdb {

// The GUID from the info stream; the age from the DBI stream, as debuggers and symbol stores take
// it (tools that rewrite a PDB after linking, source indexing, bump the info stream's), and the
// info stream's only when there is no DBI stream header. The PDB name is left empty. An error when
// `pdb` is no MSF file or its info stream is damaged: shorter than its header, or with a table of
// named streams whose stated capacity is out of proportion to the stream (LLVM's reader sizes the
// table by it before reading a single entry, so that a small file could make it ask for
// gigabytes).
Result<PdbId> ReadIdentity(Bytes pdb);

}  // namespace formats::pdb
