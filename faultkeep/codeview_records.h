// The modules' CodeView records in a dump: the build id (for our binaries an RSDS record) that
// ties each module to its debug file. Microsoft's dbghelp copies each record from the module's
// debug directory into the dump; Wine's leaves them all out. faultkeep adds what the dump lacks,
// read from the images loaded in the crashed process, so that a dump reads the same whichever
// dbghelp wrote it. Portable: the process and the file are reached through the caller.
#pragma once

#include "faultkeep/decoded_dump.h"
#include "faultkeep/process_reader.h"
#include "formats/minidump_writer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace faultkeep {

// The longest record taken: an RSDS record is 24 bytes and a PDB path, at most MAX_PATH
// characters of UTF-8.
inline constexpr std::uint32_t kMaxCodeViewRecord = 1024;

// The CodeView record of the image loaded at `base`, `imageSize` bytes long and stamped
// `timeDateStamp`, as the first CodeView entry of its debug directory gives it; nullopt when the
// image has none, when a header, the directory or the record does not read or does not lie inside
// the image, or when its headers give another time stamp or size: the records are read after
// dbghelp is done and the crashed process has run on, so the module the dump lists may have been
// unloaded and another image mapped at its base since.
std::optional<std::vector<std::uint8_t>> LoadedCodeViewRecord(const ProcessReader& read,
                                                              std::uint64_t base,
                                                              std::uint32_t imageSize,
                                                              std::uint32_t timeDateStamp);

// The edits that give each module of `dump` without a CodeView record the one its loaded image
// carries, when that image is still the one the module entry describes, as
// formats::minidump::CodeViewRecordEdits adds records. Empty when no module lacks a record, none of
// their images gives one, or the module list does not read (the dump's own check deals with that).
std::vector<formats::minidump::Edit> CodeViewEdits(const DecodedDump& dump,
                                                   const ProcessReader& read);

}  // namespace faultkeep
