// The symbol folders: finding a module's files in each layout and proving they are its own.
#include "crashreport/symbols/symbol_store.h"

#include "formats/msf.h"
#include "formats/pdb_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashreport {
namespace {

std::string Folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Read from the PDB's headers alone: no reader of the rest of the file runs in this process.
std::optional<FileId> IdentifyPdb(formats::Bytes bytes) {
    formats::Result<formats::PdbId> identity = formats::pdb::ReadIdentity(bytes);
    if (!identity) {
        return std::nullopt;
    }
    FileId file;
    file.kind = FileId::Kind::kPdb;
    file.id = std::move(identity).Take();
    return file;
}

// Read with the report's own PE reader, which the fuzzer covers: LLVM 14's COFF reader reads past
// its buffer on a debug directory that does not fit the file.
std::optional<FileId> IdentifyPe(formats::Bytes bytes) {
    const formats::Result<formats::PeImage> image = formats::PeImage::Parse(
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()), formats::PeImage::Layout::kFile);
    if (!image) {
        return std::nullopt;
    }
    FileId file;
    file.timeDateStamp = image->timeDateStamp();
    file.sizeOfImage = image->sizeOfImage();
    file.id = image->codeView();
    file.dwarf = image->FindSection(".debug_info") != nullptr;
    return file;
}

bool SameId(const ModuleId& module, const formats::PdbId& file) {
    return module.id && module.id->guid == file.guid && module.id->age == file.age;
}

std::string IdMismatch(const ModuleId& module, const std::optional<formats::PdbId>& file) {
    if (!file) {
        return "it has no build id";
    }
    return "its build id " + formats::SymbolStoreId(*file) + ", the module's " +
           formats::SymbolStoreId(*module.id);
}

// Windows paths in CodeView records, whichever separator the linker wrote.
std::string BaseName(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

void AddMismatch(std::vector<Mismatch>& mismatches, const std::string& path, std::string why) {
    for (const Mismatch& known : mismatches) {
        if (known.path == path) {
            return;
        }
    }
    mismatches.push_back({path, std::move(why)});
}

// What the file at `path` says of itself, read through a mapping: a PDB's ids sit in a few of its
// pages, and the whole of a large one need not be read to find them.
std::optional<FileId> IdentifyMapped(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    std::optional<FileId> id;
    struct stat status {};
    if (::fstat(file, &status) == 0 && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
        if (mapped != MAP_FAILED) {
            id = IdentifyFile(formats::Bytes(static_cast<const std::uint8_t*>(mapped), size));
            ::munmap(mapped, size);
        }
    }
    ::close(file);
    return id;
}

}  // namespace

std::string DebugFilePath(const std::string& directory, const formats::BuildId& id) {
    const std::string hex = formats::BuildIdText(id);
    return directory + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
}

std::string ImagePath(const std::string& directory, const std::string& fileName,
                      std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    return directory + "/" + fileName + "/" + formats::ImageStoreId(timeDateStamp, sizeOfImage) +
           "/" + fileName;
}

std::string PdbPath(const std::string& directory, const formats::PdbId& id) {
    const std::string name = BaseName(id.pdbName);
    return directory + "/" + name + "/" + formats::SymbolStoreId(id) + "/" + name;
}

std::string FileNameOf(const std::string& modulePath) {
    return BaseName(modulePath);
}

std::optional<FileId> IdentifyFile(formats::Bytes bytes) {
    if (formats::msf::IsMsf(bytes)) {
        return IdentifyPdb(bytes);
    }
    return IdentifyPe(bytes);
}

SymbolFolders::SymbolFolders(std::vector<std::string> directories)
    : directories_(std::move(directories)) {}

std::string SymbolFolders::Entry(const std::string& directory, const std::string& name) {
    if (directory.empty() || name.empty() || name == "." || name == "..") {
        return "";
    }
    auto listing = listings_.find(directory);
    if (listing == listings_.end()) {
        std::map<std::string, std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator entry(directory, error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string entryName = entry->path().filename().string();
            // An exact match wins over one that differs in case.
            names.try_emplace(Folded(entryName), entryName);
            if (entryName == name) {
                names[Folded(entryName)] = entryName;
            }
        }
        listing = listings_.emplace(directory, std::move(names)).first;
    }
    const auto found = listing->second.find(Folded(name));
    return found == listing->second.end() ? "" : directory + "/" + found->second;
}

const std::optional<FileId>& SymbolFolders::Identify(const std::string& path) {
    auto known = ids_.find(path);
    if (known == ids_.end()) {
        std::optional<FileId> id;
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
            id = IdentifyMapped(path);
        }
        known = ids_.emplace(path, std::move(id)).first;
    }
    return known->second;
}

ModuleFiles SymbolFolders::Find(ModuleId& module, bool haveImage) {
    ModuleFiles found;
    std::vector<Mismatch> imageMismatches;
    std::vector<Mismatch> debugMismatches;
    const std::string key = formats::ImageStoreId(module.timeDateStamp, module.sizeOfImage);
    const auto images = [&](const std::string& directory) {
        const std::string named = Entry(directory, module.fileName);
        return std::vector<std::string>{Entry(Entry(named, key), module.fileName), named};
    };

    for (const std::string& directory : directories_) {
        for (const std::string& path : images(directory)) {
            const std::optional<FileId>& file = path.empty() ? std::nullopt : Identify(path);
            if (!file || file->kind != FileId::Kind::kPe || !found.image.empty()) {
                continue;
            }
            const bool sameKey = file->timeDateStamp == module.timeDateStamp &&
                                 file->sizeOfImage == module.sizeOfImage;
            // A file that is not stripped has the image's id but may be larger than the image.
            if (sameKey ? !module.id || !file->id || file->id->guid == module.id->guid
                        : file->id && SameId(module, *file->id)) {
                found.image = path;
                if (!module.id && file->id) {
                    module.id = file->id;
                }
            } else if (!sameKey) {
                char why[96];
                std::snprintf(why, sizeof why,
                              "its time stamp and size %08X %x, the module's %08X %x",
                              file->timeDateStamp, file->sizeOfImage, module.timeDateStamp,
                              module.sizeOfImage);
                AddMismatch(imageMismatches, path, why);
            } else {
                AddMismatch(imageMismatches, path, IdMismatch(module, file->id));
            }
        }
    }

    for (const std::string& directory : directories_) {
        if (!module.id || !found.dwarf.empty()) {
            break;
        }
        std::vector<std::string> candidates = images(directory);
        candidates.insert(candidates.begin(), DebugFilePath(directory, module.id->guid));
        for (const std::string& path : candidates) {
            const std::optional<FileId>& file = path.empty() ? std::nullopt : Identify(path);
            if (!file || file->kind != FileId::Kind::kPe || !file->dwarf) {
                continue;
            }
            if (file->id && SameId(module, *file->id)) {
                found.dwarf = path;
                break;
            }
            AddMismatch(debugMismatches, path, IdMismatch(module, file->id));
        }
    }

    const std::string pdbName = module.id ? BaseName(module.id->pdbName) : "";
    if (Folded(pdbName).ends_with(".pdb")) {
        for (const std::string& directory : directories_) {
            const std::string named = Entry(directory, pdbName);
            const std::string stored =
                Entry(Entry(named, formats::SymbolStoreId(*module.id)), pdbName);
            for (const std::string& path : {stored, named}) {
                const std::optional<FileId>& file = path.empty() ? std::nullopt : Identify(path);
                if (!file || file->kind != FileId::Kind::kPdb || !found.pdb.empty()) {
                    continue;
                }
                if (SameId(module, *file->id)) {
                    found.pdb = path;
                } else {
                    AddMismatch(debugMismatches, path, IdMismatch(module, file->id));
                }
            }
        }
    }

    if (found.image.empty() && !haveImage) {
        found.mismatches = std::move(imageMismatches);
    }
    if (found.dwarf.empty() && found.pdb.empty()) {
        for (Mismatch& mismatch : debugMismatches) {
            AddMismatch(found.mismatches, mismatch.path, std::move(mismatch.why));
        }
    }
    return found;
}

}  // namespace crashreport
