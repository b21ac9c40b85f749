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

std::uint64_t BlocksFor(std::uint64_t bytes, std::uint32_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

}  // namespace

bool IsMsf(Bytes file) {
    return file.size() >= kMagicSize && std::memcmp(file.data(), kMagic, kMagicSize) == 0;
}

Result<Streams> Streams::Read(Bytes file) {
    using Failed = Result<Streams>;
    if (file.size() < kSuperBlockSize || !IsMsf(file)) {
        return Failed::Failure("not an MSF 7.00 file");
    }
    Streams streams;
    streams.file_ = file;
    const std::uint32_t blockSize = *ReadLe<std::uint32_t>(file, kBlockSizeOffset);
    if (blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096) {
        return Failed::Failure("a block size of " + std::to_string(blockSize));
    }
    streams.blockSize_ = blockSize;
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
    for (std::uint64_t i = 0; i < directoryBlocks; ++i) {
        const std::uint32_t index = *ReadLe<std::uint32_t>(*map, 4 * i);
        const std::optional<Bytes> held = block(index);
        if (!held) {
            return Failed::Failure("directory block " + std::to_string(index) +
                                   " lies past the file's end");
        }
        directory.insert(directory.end(), held->begin(), held->end());
        streams.directoryAt_.push_back(std::uint64_t{index} * blockSize);
    }
    directory.resize(directoryBytes);

    Cursor cursor(directory, 0, directory.size());
    const std::uint32_t count = cursor.Fixed<std::uint32_t>();
    if (cursor.failed() || count > directory.size() / 4) {
        return Failed::Failure("the directory counts " + std::to_string(count) + " streams");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        streams.sizes_.push_back(cursor.Fixed<std::uint32_t>());
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t size = streams.sizes_[i];
        streams.firstBlock_.push_back(streams.blocks_.size());
        for (std::uint64_t b = size == kNilStreamSize ? 0 : BlocksFor(size, blockSize); b > 0;
             --b) {
            const std::uint32_t index = cursor.Fixed<std::uint32_t>();
            if (cursor.failed() || !block(index)) {
                return Failed::Failure("stream " + std::to_string(i) + " of " +
                                       std::to_string(size) +
                                       " bytes names blocks past the file's end");
            }
            streams.blocks_.push_back(index);
        }
    }
    return streams;
}

std::optional<std::uint32_t> Streams::Size(std::uint32_t index) const {
    if (index >= sizes_.size() || sizes_[index] == kNilStreamSize) {
        return std::nullopt;
    }
    return sizes_[index];
}

std::optional<std::vector<std::uint8_t>> Streams::Read(std::uint32_t index, std::uint64_t offset,
                                                       std::uint64_t size) const {
    const std::optional<std::uint32_t> streamSize = Size(index);
    if (!streamSize || offset > *streamSize || size > *streamSize - offset) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> read;
    read.reserve(size);
    for (std::uint64_t at = offset; at < offset + size;) {
        const std::uint64_t inBlock = at % blockSize_;
        const std::uint64_t taken =
            std::min<std::uint64_t>(blockSize_ - inBlock, offset + size - at);
        const Bytes held = file_.subspan(
            std::uint64_t{blocks_[firstBlock_[index] + at / blockSize_]} * blockSize_ + inBlock,
            taken);
        read.insert(read.end(), held.begin(), held.end());
        at += taken;
    }
    return read;
}

Result<std::vector<std::uint8_t>> Sanitized(Bytes file) {
    using Failed = Result<std::vector<std::uint8_t>>;
    const Result<Streams> streams = Streams::Read(file);
    if (!streams) {
        return Failed::Failure(streams.error());
    }
    std::vector<std::uint8_t> sanitized(file.begin(), file.end());
    for (std::size_t i = 0; i < streams->sizes_.size(); ++i) {
        if (streams->sizes_[i] == kNilStreamSize) {
            const std::uint64_t at = 4 + 4 * std::uint64_t{i};
            std::fill_n(sanitized.begin() + static_cast<std::ptrdiff_t>(
                                                streams->directoryAt_[at / streams->blockSize_] +
                                                at % streams->blockSize_),
                        4, 0);
        }
    }
    return sanitized;
}

}  // namespace formats::msf
