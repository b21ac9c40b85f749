// Module loading: for each module of the crashed process, its image (from the dump when it
// captured the module's memory, else from a symbols folder), its debug files and, for i386, the
// frame data of its PDB (read in a child process); each file only when its ids match the dump's
// record of the module. The debug files are read later, in a child, for the frames' names.
#pragma once

#include "crashreport/symbols/run_apart.h"
#include "crashreport/symbols/symbol_store.h"
#include "crashreport/walk/frame_data.h"
#include "crashreport/walk/registers.h"
#include "crashreport/walk/stack_walk.h"
#include "formats/minidump_reader.h"
#include "formats/pe_image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

// What the report knows of one module of the crashed process.
struct ModuleInfo {
    formats::minidump::Module record;
    ModuleId id;
    std::shared_ptr<const formats::PeImage> image;  // shared by the records of one image
    std::string imagePath;  // empty when the image came from the dump
    ModuleFiles files;
    std::shared_ptr<const FrameDataTable> frameData;  // of an i386 module's PDB, when it has any
};

// The modules of a dump, loaded once, and the stack walk's view of them. What a dump makes the
// report load is bounded by the dump: records that name the same image, in the dump or in a symbols
// folder, share one copy of it, and the images copied out of the dump take at most as many bytes as
// the dump has.
class Modules {
public:
    // Loads each of `records`; a child that failed to read a PDB's frame data, within `limits`,
    // is said in `notes`.
    Modules(const formats::minidump::Minidump& dump,
            const std::vector<formats::minidump::Module>& records, Architecture architecture,
            SymbolFolders& folders, ChildLimits limits, std::vector<std::string>& notes);
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    const std::vector<ModuleInfo>& all() const { return modules_; }
    // The same modules sorted by base, pointing into them, for WalkStack; of modules that overlap
    // only the one that starts first.
    const std::vector<LoadedModule>& loaded() const { return loaded_; }
    // The module that holds `address`; nothing when none does.
    const ModuleInfo* At(std::uint64_t address) const;

private:
    std::vector<ModuleInfo> modules_;
    std::vector<LoadedModule> loaded_;
    std::vector<std::size_t> loadedIndex_;  // for each of loaded_, its place in modules_
};

}  // namespace crashreport
