// Microsoft's MSF container, the "multi-stream file" a PDB is: a superblock, then fixed-size
// blocks, and a stream directory that gives each stream's size and the blocks that hold it.
//
// LLVM's PDB reader takes the directory on trust: LLVM 14 reads a stream whose block list names a
// block past the file's end, and a nil stream (size 0xFFFFFFFF: a deleted stream, which real PDBs
// hold) as a 4 GiB stream without blocks, both by dereferencing nothing. A PDB passes through here
// before LLVM sees it.
#pragma once

#include "formats/bytes.h"
#include "formats/result.h"

#include <cstdint>
#include <vector>

namespace formats::msf {

// The stream size that marks a nil stream.
inline constexpr std::uint32_t kNilStreamSize = 0xFFFFFFFF;

// Whether `file` starts with the MSF 7.00 superblock's magic, as every PDB does.
bool IsMsf(Bytes file);

// A copy of `file` whose stream directory has been checked whole (the superblock, the block map,
// the directory's blocks, and every stream's blocks inside the file, as many as its size needs)
// and whose nil streams have size 0; or what is wrong with it.
Result<std::vector<std::uint8_t>> Sanitized(Bytes file);

}  // namespace formats::msf
