// Building an MSF file: directory first, then the blocks it names.
#include "formats/testing/msf_builder.h"

#include "formats/msf.h"

#include <algorithm>
#include <stdexcept>

namespace formats::testing {

ByteVector BuildMsf(const std::vector<std::optional<ByteVector>>& streams,
                    std::uint32_t blockSize) {
    const auto blocksFor = [&](std::uint64_t bytes) {
        return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
    };
    // The stream blocks follow the directory's, so the directory's size comes first.
    std::uint64_t streamBlocks = 0;
    for (const std::optional<ByteVector>& stream : streams) {
        streamBlocks += stream ? blocksFor(stream->size()) : 0;
    }
    const std::uint64_t directoryBytes = 4 + 4 * streams.size() + 4 * streamBlocks;
    const std::uint32_t directoryBlocks = blocksFor(directoryBytes);
    if (directoryBlocks > blockSize / 4) {
        throw std::length_error("the directory does not fit one block map");
    }
    std::uint32_t next = 3 + directoryBlocks;

    ByteWriter directory;
    directory.U32(static_cast<std::uint32_t>(streams.size()));
    for (const std::optional<ByteVector>& stream : streams) {
        directory.U32(stream ? static_cast<std::uint32_t>(stream->size()) : msf::kNilStreamSize);
    }
    ByteVector data;
    for (const std::optional<ByteVector>& stream : streams) {
        if (!stream) {
            continue;
        }
        for (std::uint32_t b = 0; b < blocksFor(stream->size()); ++b) {
            directory.U32(next++);
        }
        data.insert(data.end(), stream->begin(), stream->end());
        data.resize(data.size() + (blockSize - data.size() % blockSize) % blockSize, 0);
    }

    ByteWriter file;
    file.Raw({'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't',  ' ',  'C',  '/', 'C', '+', '+', ' ',
              'M', 'S', 'F', ' ', '7', '.', '0', '0', '\r', '\n', 0x1A, 'D', 'S', 0,   0,   0})
        .U32(blockSize)
        .U32(1)
        .U32(next)
        .U32(static_cast<std::uint32_t>(directoryBytes))
        .U32(0)
        .U32(2);
    ByteVector bytes = file.bytes();
    bytes.resize(std::uint64_t{3} * blockSize, 0);
    for (std::uint32_t b = 0; b < directoryBlocks; ++b) {
        Poke32(bytes, std::uint64_t{2} * blockSize + 4 * b, 3 + b);
    }
    bytes.insert(bytes.end(), directory.bytes().begin(), directory.bytes().end());
    bytes.resize(std::uint64_t{3 + directoryBlocks} * blockSize, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

}  // namespace formats::testing
