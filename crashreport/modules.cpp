// Module loading: the images, debug files and frame data of a dump's modules.
#include "crashreport/modules.h"

#include "crashreport/read_file.h"
#include "crashreport/symbols/pdb_frame_data.h"

#include <utility>

namespace crashreport {
namespace {

using formats::minidump::Minidump;

// The module's image as the loader mapped it, when the dump captured the module's memory.
std::optional<formats::PeImage> ImageInDump(const Minidump& dump,
                                            const formats::minidump::Module& module) {
    // A dump cannot hold more of a module than its own size; asking the reader for more would
    // only make it set aside room for the whole request.
    if (module.size > dump.fileSize()) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> mapped = dump.ReadMemory(module.base, module.size);
    if (!mapped) {
        return std::nullopt;
    }
    formats::Result<formats::PeImage> image =
        formats::PeImage::Parse(std::move(*mapped), formats::PeImage::Layout::kMapped);
    if (!image || image->sizeOfImage() != module.size) {
        return std::nullopt;
    }
    return std::move(image).Take();
}

ModuleInfo LoadModule(const Minidump& dump, const formats::minidump::Module& record,
                      SymbolFolders& folders, std::vector<std::string>& notes) {
    ModuleInfo info;
    info.record = record;
    info.id = {FileNameOf(record.name), record.timeDateStamp, record.size, record.pdb};
    info.image = ImageInDump(dump, record);
    if (!info.id.id && info.image) {
        // Dumps that leave out the CodeView record (Wine's) still hold it in the image.
        info.id.id = info.image->codeView();
    }
    info.files = folders.Find(info.id, info.image.has_value());
    if (!info.image && !info.files.image.empty()) {
        if (std::optional<std::vector<std::uint8_t>> bytes = ReadFile(info.files.image)) {
            formats::Result<formats::PeImage> image =
                formats::PeImage::Parse(std::move(*bytes), formats::PeImage::Layout::kFile);
            if (image) {
                info.image = std::move(image).Take();
                info.imagePath = info.files.image;
            }
        }
    }
    for (const std::string& path : {info.files.dwarf, info.files.pdb}) {
        if (path.empty() || info.debug) {
            continue;
        }
        const formats::Result<std::shared_ptr<const DebugInfo>> debug = DebugInfo::Open(path);
        if (debug) {
            info.debug = *debug;
            info.debugPath = path;
        } else {
            notes.push_back(debug.error());
        }
    }
    return info;
}

// The frame data of the module's PDB (found and matched to the module by the symbol folders);
// nothing when there is none, or it holds no frame data.
std::optional<FrameDataTable> LoadFrameData(const std::string& pdbPath) {
    if (pdbPath.empty()) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = ReadFile(pdbPath);
    if (!bytes) {
        return std::nullopt;
    }
    formats::Result<PdbFrameData> pdb = ReadPdbFrameData(*bytes);
    if (!pdb || pdb->table.size() == 0) {
        return std::nullopt;
    }
    return std::move(pdb).Take().table;
}

}  // namespace

Modules::Modules(const Minidump& dump, const std::vector<formats::minidump::Module>& records,
                 Architecture architecture, SymbolFolders& folders,
                 std::vector<std::string>& notes) {
    // Filled whole before `loaded_` points into it, and never resized after.
    modules_.reserve(records.size());
    for (const formats::minidump::Module& record : records) {
        modules_.push_back(LoadModule(dump, record, folders, notes));
        if (architecture == Architecture::kX86) {
            modules_.back().frameData = LoadFrameData(modules_.back().files.pdb);
        }
    }
    for (const ModuleInfo& module : modules_) {
        loaded_.push_back({module.record.base, module.record.size,
                           module.image ? &*module.image : nullptr,
                           module.frameData ? &*module.frameData : nullptr});
    }
}

const ModuleInfo* Modules::At(std::uint64_t address) const {
    const LoadedModule* found = ModuleAt(loaded_, address);
    return found == nullptr ? nullptr : &modules_[static_cast<std::size_t>(found - loaded_.data())];
}

}  // namespace crashreport
