// MSF files built for tests: any streams, laid out as a linker lays them out (the superblock, the
// free block map, the block map, the directory, then each stream's blocks in turn).
#pragma once

#include "formats/testing/byte_writer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace formats::testing {

// An MSF 7.00 file of `blockSize`-byte blocks holding `streams` in order; a stream left empty
// (nullopt) is nil, as a deleted stream is.
ByteVector BuildMsf(const std::vector<std::optional<ByteVector>>& streams,
                    std::uint32_t blockSize = 512);

}  // namespace formats::testing
