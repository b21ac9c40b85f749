// PDBs written by LLVM's own PDB writer, laid out as lld-link lays one out (the info, DBI, TPI and
// IPI streams and the string table) and holding frame data and nothing else of note: for the tests
// and benchmarks of what the report reads of a PDB.
#pragma once

#include "crashreport/walk/frame_data.h"
#include "formats/build_id.h"
#include "formats/result.h"

#include <string>
#include <vector>

namespace crashreport::testing {

// Writes to `path` an i386 PDB of `id` (its GUID, and its age in the info and DBI streams) whose
// DBI stream holds `entries` as FrameData records, their programs in the string table; the error
// is LLVM's writer's.
formats::Status WriteFrameDataPdb(const std::string& path, const formats::PdbId& id,
                                  const std::vector<FrameDataEntry>& entries);

}  // namespace crashreport::testing
