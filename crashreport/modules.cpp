// Module loading: the images, debug files and frame data of a dump's modules.
#include "crashreport/modules.h"

#include "crashreport/read_file.h"
#include "crashreport/symbols/symbolizing_child.h"

#include <algorithm>
#include <map>
#include <utility>

namespace crashreport {
namespace {

using formats::minidump::Minidump;

// What the modules of one dump share as they load: the images and frame data already read, by
// where they came from, and what is left of the bytes that images copied out of the dump may take.
struct Loaded {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const formats::PeImage>>
        inDump;  // by base and size
    std::map<std::string, std::shared_ptr<const formats::PeImage>> files;
    std::map<std::string, std::shared_ptr<const FrameDataTable>> frameData;
    std::uint64_t dumpBudget = 0;
};

// The module's image as the loader mapped it, when the dump captured the module's memory and the
// budget still has room for a copy of it.
std::shared_ptr<const formats::PeImage> ImageInDump(const Minidump& dump,
                                                    const formats::minidump::Module& module,
                                                    Loaded& loaded) {
    const auto key = std::make_pair(module.base, std::uint64_t{module.size});
    if (const auto known = loaded.inDump.find(key); known != loaded.inDump.end()) {
        return known->second;
    }
    std::shared_ptr<const formats::PeImage>& image = loaded.inDump[key];
    // A dump cannot hold more of its modules than its own size; asking the reader for more would
    // only make it set aside room for the whole request.
    if (module.size > loaded.dumpBudget) {
        return image;
    }
    std::optional<std::vector<std::uint8_t>> mapped = dump.ReadMemory(module.base, module.size);
    if (!mapped) {
        return image;
    }
    loaded.dumpBudget -= module.size;
    formats::Result<formats::PeImage> parsed =
        formats::PeImage::Parse(std::move(*mapped), formats::PeImage::Layout::kMapped);
    if (parsed && parsed->sizeOfImage() == module.size) {
        image = std::make_shared<const formats::PeImage>(std::move(parsed).Take());
    }
    return image;
}

std::shared_ptr<const formats::PeImage> ImageFile(const std::string& path, Loaded& loaded) {
    const auto known = loaded.files.find(path);
    if (known != loaded.files.end()) {
        return known->second;
    }
    std::shared_ptr<const formats::PeImage>& image = loaded.files[path];
    if (std::optional<std::vector<std::uint8_t>> bytes = ReadFile(path)) {
        formats::Result<formats::PeImage> parsed =
            formats::PeImage::Parse(std::move(*bytes), formats::PeImage::Layout::kFile);
        if (parsed) {
            image = std::make_shared<const formats::PeImage>(std::move(parsed).Take());
        }
    }
    return image;
}

ModuleInfo LoadModule(const Minidump& dump, const formats::minidump::Module& record,
                      SymbolFolders& folders, Loaded& loaded) {
    ModuleInfo info;
    info.record = record;
    info.id = {FileNameOf(record.name), record.timeDateStamp, record.size, record.pdb};
    info.image = ImageInDump(dump, record, loaded);
    if (!info.id.id && info.image) {
        // Dumps that leave out the CodeView record (Wine's) still hold it in the image.
        info.id.id = info.image->codeView();
    }
    info.files = folders.Find(info.id, info.image != nullptr);
    if (!info.image && !info.files.image.empty()) {
        info.image = ImageFile(info.files.image, loaded);
        if (info.image) {
            info.imagePath = info.files.image;
        }
    }
    return info;
}

// The frame data of the module's PDB (found and matched to the module by the symbol folders);
// nothing when there is none, it holds no frame data, or its reader failed (said in `notes`).
std::shared_ptr<const FrameDataTable> LoadFrameData(const std::string& pdbPath, ChildLimits limits,
                                                    Loaded& loaded,
                                                    std::vector<std::string>& notes) {
    if (pdbPath.empty()) {
        return nullptr;
    }
    if (const auto known = loaded.frameData.find(pdbPath); known != loaded.frameData.end()) {
        return known->second;
    }
    std::shared_ptr<const FrameDataTable>& table = loaded.frameData[pdbPath];
    formats::Result<std::vector<FrameDataEntry>> entries = ReadFrameDataApart(pdbPath, limits);
    if (!entries) {
        notes.push_back(pdbPath + "'s frame data could not be read: " + entries.error());
    } else if (!entries->empty()) {
        table = std::make_shared<const FrameDataTable>(std::move(entries).Take());
    }
    return table;
}

}  // namespace

Modules::Modules(const Minidump& dump, const std::vector<formats::minidump::Module>& records,
                 Architecture architecture, SymbolFolders& folders, ChildLimits limits,
                 std::vector<std::string>& notes) {
    Loaded loaded;
    loaded.dumpBudget = dump.fileSize();
    // Filled whole before `loaded_` points into it, and never resized after.
    modules_.reserve(records.size());
    for (const formats::minidump::Module& record : records) {
        modules_.push_back(LoadModule(dump, record, folders, loaded));
        if (architecture == Architecture::kX86) {
            modules_.back().frameData =
                LoadFrameData(modules_.back().files.pdb, limits, loaded, notes);
        }
    }
    std::vector<std::size_t> order(modules_.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        order[n] = n;
    }
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return modules_[a].record.base < modules_[b].record.base;
    });
    for (const std::size_t n : order) {
        const ModuleInfo& module = modules_[n];
        if (module.record.size == 0 ||
            (!loaded_.empty() && module.record.base - loaded_.back().base < loaded_.back().size)) {
            continue;
        }
        loaded_.push_back(
            {module.record.base, module.record.size, module.image.get(), module.frameData.get()});
        loadedIndex_.push_back(n);
    }
}

const ModuleInfo* Modules::At(std::uint64_t address) const {
    const LoadedModule* found = ModuleAt(loaded_, address);
    return found == nullptr
               ? nullptr
               : &modules_[loadedIndex_[static_cast<std::size_t>(found - loaded_.data())]];
}

}  // namespace crashreport
