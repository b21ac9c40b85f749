#include "formats/minidump_writer.h"

#include "formats/minidump_layout.h"

#include <utility>

namespace formats::minidump {
namespace {

using namespace layout;

void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void Append64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    Append32(bytes, static_cast<std::uint32_t>(value));
    Append32(bytes, static_cast<std::uint32_t>(value >> 32));
}

// A MINIDUMP_LOCATION_DESCRIPTOR of `size` bytes at `rva`.
void AppendLocation(std::vector<std::uint8_t>& bytes, std::uint64_t size, std::uint64_t rva) {
    Append32(bytes, static_cast<std::uint32_t>(size));
    Append32(bytes, static_cast<std::uint32_t>(rva));
}

// Appends to an edit that starts at the file's old end, keeping track of file offsets.
class Appender {
public:
    explicit Appender(std::uint64_t fileEnd) : edit_{fileEnd, {}} {}

    // The file offset of what is appended next, after padding to a 4-byte boundary.
    std::uint64_t Align() {
        while (end() % 4 != 0) {
            edit_.bytes.push_back(0);
        }
        return end();
    }
    std::vector<std::uint8_t>& bytes() { return edit_.bytes; }
    std::uint64_t end() const { return edit_.offset + edit_.bytes.size(); }
    Edit Take() { return std::move(edit_); }

private:
    Edit edit_;
};

}  // namespace

std::vector<Edit> CodeViewRecordEdits(const Minidump& dump, const std::vector<Module>& modules,
                                      const std::vector<ModuleRecord>& records) {
    Appender appended(dump.fileSize());
    std::vector<Edit> descriptors;
    for (const ModuleRecord& record : records) {
        if (record.module >= modules.size()) {
            continue;
        }
        const std::uint64_t at = appended.Align();
        // A minidump addresses its contents with 32-bit offsets.
        if (at + record.record.size() > UINT32_MAX) {
            break;
        }
        appended.bytes().insert(appended.bytes().end(), record.record.begin(),
                                record.record.end());
        Edit descriptor{modules[record.module].record.rva + kModuleCodeView, {}};
        AppendLocation(descriptor.bytes, record.record.size(), at);
        descriptors.push_back(std::move(descriptor));
    }
    if (descriptors.empty()) {
        return {};
    }
    std::vector<Edit> edits{appended.Take()};
    edits.insert(edits.end(), descriptors.begin(), descriptors.end());
    return edits;
}

std::vector<Edit> MemoryListEdits(const Minidump& dump, const std::vector<MemoryPiece>& pieces) {
    if (pieces.empty()) {
        return {};
    }
    // What stays of the old memory list and of the directory: their bytes as they are.
    const std::vector<Stream>& streams = dump.streams();
    const Stream* const oldList = dump.Find(kMemoryListStream);
    Bytes oldDescriptors;
    if (oldList != nullptr) {
        const auto list = dump.Bytes(oldList->location);
        const std::optional<std::uint32_t> count =
            list ? ReadLe<std::uint32_t>(*list, 0) : std::nullopt;
        if (!count ||
            std::uint64_t{*count} * kMemoryDescriptorSize > list->size() - kListCountSize) {
            return {};
        }
        oldDescriptors = list->subspan(kListCountSize, *count * kMemoryDescriptorSize);
    }
    const auto directory =
        dump.Bytes(Location{dump.header().directoryRva, streams.size() * kDirectoryEntrySize});
    if (!directory) {
        return {};
    }

    Appender appended(dump.fileSize());
    std::vector<std::uint8_t> descriptors(oldDescriptors.begin(), oldDescriptors.end());
    for (const MemoryPiece& piece : pieces) {
        const std::uint64_t at = appended.Align();
        appended.bytes().insert(appended.bytes().end(), piece.bytes.begin(), piece.bytes.end());
        Append64(descriptors, piece.start);
        AppendLocation(descriptors, piece.bytes.size(), at);
    }
    const std::uint64_t listAt = appended.Align();
    Append32(appended.bytes(),
             static_cast<std::uint32_t>(descriptors.size() / kMemoryDescriptorSize));
    appended.bytes().insert(appended.bytes().end(), descriptors.begin(), descriptors.end());
    const std::uint64_t listSize = appended.end() - listAt;

    Edit pointer;
    if (oldList != nullptr) {
        const auto slot = static_cast<std::uint64_t>(oldList - streams.data());
        pointer.offset =
            dump.header().directoryRva + slot * kDirectoryEntrySize + kDirectoryLocation;
        AppendLocation(pointer.bytes, listSize, listAt);
    } else {
        const std::uint64_t directoryAt = appended.Align();
        appended.bytes().insert(appended.bytes().end(), directory->begin(), directory->end());
        Append32(appended.bytes(), kMemoryListStream);
        AppendLocation(appended.bytes(), listSize, listAt);
        pointer.offset = kHeaderStreamCount;  // the directory's RVA follows the count
        Append32(pointer.bytes, static_cast<std::uint32_t>(streams.size() + 1));
        Append32(pointer.bytes, static_cast<std::uint32_t>(directoryAt));
    }
    // A minidump addresses its contents with 32-bit offsets.
    if (appended.end() > UINT32_MAX) {
        return {};
    }
    return {appended.Take(), std::move(pointer)};
}

}  // namespace formats::minidump
