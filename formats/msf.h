// Microsoft's MSF container, the "multi-stream file" a PDB is: a superblock, then fixed-size
// blocks, and a stream directory that gives each stream's size and the blocks that hold it.
//
// LLVM's PDB reader takes the directory on trust: LLVM 14 reads a stream whose block list names a
// block past the file's end, and a nil stream (size 0xFFFFFFFF: a deleted stream, which real PDBs
// hold) as a 4 GiB stream without blocks, both by dereferencing nothing. A PDB passes through here
// before LLVM sees it, and the few fixed fields this system reads itself are read through here.
#pragma once

#include "formats/bytes.h"
#include "formats/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The streams of an MSF file through its stream directory, checked as Sanitized checks it. It reads
// from `file`, which must outlive it.
class Streams {
public:
    // What is wrong with `file` when its directory does not check.
    static Result<Streams> Read(Bytes file);

    // The size of stream `index`; nothing when there is no such stream, or it is nil.
    std::optional<std::uint32_t> Size(std::uint32_t index) const;

    // `size` bytes of stream `index` from `offset`, gathered from its blocks; nothing when they do
    // not lie in the stream. Only what is asked is copied: blocks may repeat, so that a small file
    // can state a stream of gigabytes.
    std::optional<std::vector<std::uint8_t>> Read(std::uint32_t index, std::uint64_t offset,
                                                  std::uint64_t size) const;

private:
    friend Result<std::vector<std::uint8_t>> Sanitized(Bytes file);

    Bytes file_;
    std::uint32_t blockSize_ = 0;
    std::vector<std::uint32_t> sizes_;        // kNilStreamSize for a nil stream
    std::vector<std::uint32_t> blocks_;       // each stream's blocks in turn
    std::vector<std::size_t> firstBlock_;     // where each stream's blocks start in blocks_
    std::vector<std::uint64_t> directoryAt_;  // where each block of the directory lies in the file
};

}  // namespace formats::msf
