#include "formats/msf.h"

#include "formats/cursor.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace formats::msf {
namespace {

// The superblock (LLVM's msf::SuperBlock, Microsoft's MSF_HDR for 7.00).
constexpr char kMagic[] = "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0";
constexpr std::uint64_t kMagicSize = 32;
constexpr std::uint64_t kBlockSizeOffset = 32;
constexpr std::uint64_t kBlockCountOffset = 40;
constexpr std::uint64_t kDirectoryBytesOffset = 44;
constexpr std::uint64_t kBlockMapOffset = 52;  // the block that lists the directory's blocks
constexpr std::uint64_t kSuperBlockSize = 56;

using Failed = Result<std::vector<std::uint8_t>>;

std::uint64_t BlocksFor(std::uint64_t bytes, std::uint32_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

}  // namespace

bool IsMsf(Bytes file) {
    return file.size() >= kMagicSize && std::memcmp(file.data(), kMagic, kMagicSize) == 0;
}

Result<std::vector<std::uint8_t>> Sanitized(Bytes file) {
    if (file.size() < kSuperBlockSize || !IsMsf(file)) {
        return Failed::Failure("not an MSF 7.00 file");
    }
    const std::uint32_t blockSize = *ReadLe<std::uint32_t>(file, kBlockSizeOffset);
    if (blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096) {
        return Failed::Failure("a block size of " + std::to_string(blockSize));
    }
    // Blocks past the end of the file hold nothing, whatever the superblock counts.
    const std::uint64_t blocks =
        std::min<std::uint64_t>(*ReadLe<std::uint32_t>(file, kBlockCountOffset),
                                file.size() / blockSize);
    const auto block = [&](std::uint32_t index) -> std::optional<Bytes> {
        if (index >= blocks) {
            return std::nullopt;
        }
        return file.subspan(std::uint64_t{index} * blockSize, blockSize);
    };

    // The directory, gathered from its blocks, and where each of its bytes lies in the file.
    const std::uint32_t directoryBytes = *ReadLe<std::uint32_t>(file, kDirectoryBytesOffset);
    const std::optional<Bytes> map = block(*ReadLe<std::uint32_t>(file, kBlockMapOffset));
    const std::uint64_t directoryBlocks = BlocksFor(directoryBytes, blockSize);
    if (!map || directoryBlocks > blockSize / 4) {
        return Failed::Failure("the block map of a " + std::to_string(directoryBytes) +
                               "-byte directory does not lie in the file");
    }
    std::vector<std::uint8_t> directory;
    std::vector<std::uint64_t> directoryBlockAt;
    for (std::uint64_t i = 0; i < directoryBlocks; ++i) {
        const std::uint32_t index = *ReadLe<std::uint32_t>(*map, 4 * i);
        const std::optional<Bytes> held = block(index);
        if (!held) {
            return Failed::Failure("directory block " + std::to_string(index) +
                                   " lies past the file's end");
        }
        directory.insert(directory.end(), held->begin(), held->end());
        directoryBlockAt.push_back(std::uint64_t{index} * blockSize);
    }
    directory.resize(directoryBytes);

    Cursor cursor(directory, 0, directory.size());
    const std::uint32_t streams = cursor.Fixed<std::uint32_t>();
    if (cursor.failed() || streams > directory.size() / 4) {
        return Failed::Failure("the directory counts " + std::to_string(streams) + " streams");
    }
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t i = 0; i < streams; ++i) {
        sizes.push_back(cursor.Fixed<std::uint32_t>());
    }
    std::vector<std::uint8_t> sanitized(file.begin(), file.end());
    for (std::uint32_t i = 0; i < streams; ++i) {
        if (sizes[i] == kNilStreamSize) {
            const std::uint64_t at = 4 + 4 * std::uint64_t{i};
            std::fill_n(sanitized.begin() + static_cast<std::ptrdiff_t>(
                                                directoryBlockAt[at / blockSize] + at % blockSize),
                        4, 0);
            continue;
        }
        for (std::uint64_t b = BlocksFor(sizes[i], blockSize); b > 0; --b) {
            const std::uint32_t index = cursor.Fixed<std::uint32_t>();
            if (cursor.failed() || !block(index)) {
                return Failed::Failure("stream " + std::to_string(i) + " of " +
                                       std::to_string(sizes[i]) +
                                       " bytes names blocks past the file's end");
            }
        }
    }
    return sanitized;
}

}  // namespace formats::msf
