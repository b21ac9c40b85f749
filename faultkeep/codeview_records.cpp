#include "faultkeep/codeview_records.h"

#include "formats/pe_image.h"
#include "formats/pe_layout.h"

namespace faultkeep {

std::optional<std::vector<std::uint8_t>> LoadedCodeViewRecord(const ProcessReader& read,
                                                              std::uint64_t base,
                                                              std::uint32_t imageSize,
                                                              std::uint32_t timeDateStamp) {
    // The image as the loader mapped it, addressed by RVA, read only inside the image.
    const formats::ByteSource image =
        [&](std::uint64_t rva, std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
        if (size > imageSize || rva > imageSize - size) {
            return std::nullopt;
        }
        return read(base + rva, size);
    };
    const formats::Result<formats::PeHeaders> headers = formats::ReadPeHeaders(image);
    if (!headers || headers->timeDateStamp != timeDateStamp ||
        headers->sizeOfImage != imageSize) {
        return std::nullopt;
    }
    for (const formats::DebugEntry& entry : formats::ReadDebugEntries(image, *headers)) {
        if (entry.type != formats::pe::kDebugTypeCodeView) {
            continue;
        }
        // In a loaded image the record is found by its address; the file offset means nothing.
        if (entry.rva == 0 || entry.size < formats::pe::kCodeViewSignatureSize ||
            entry.size > kMaxCodeViewRecord) {
            return std::nullopt;
        }
        return image(entry.rva, entry.size);
    }
    return std::nullopt;
}

std::vector<formats::minidump::Edit> CodeViewEdits(const DecodedDump& dump,
                                                   const ProcessReader& read) {
    const formats::Result<std::vector<formats::minidump::Module>>& modules = dump.Modules();
    if (!modules) {
        return {};
    }
    std::vector<formats::minidump::ModuleRecord> records;
    for (std::size_t i = 0; i < modules->size(); ++i) {
        const formats::minidump::Module& module = (*modules)[i];
        if (module.codeView.size != 0) {
            continue;
        }
        if (auto record =
                LoadedCodeViewRecord(read, module.base, module.size, module.timeDateStamp)) {
            records.push_back({i, std::move(*record)});
        }
    }
    return formats::minidump::CodeViewRecordEdits(dump.dump(), *modules, records);
}

}  // namespace faultkeep
