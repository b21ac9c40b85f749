// Finding a module's files in the symbol folders given to the report, and proving they are the
// module's own. A folder may be laid out in any of three ways, and each is tried in each folder:
//   the project's store (build/<preset>/symbols, the release's -symbols.zip):
//     .build-id/<2 hex digits>/<30 hex digits>.debug                the DWARF debug file
//     <file name>/<TimeDateStamp %08X><SizeOfImage %x>/<file name>   the stripped image
//   a Microsoft-style symbol store:
//     <file name>/<TimeDateStamp %08X><SizeOfImage %x>/<file name>   the image
//     <pdb name>/<GUID><age %X>/<pdb name>                           the PDB
//   a plain build folder: <file name> and <pdb name> themselves.
// Names are matched without regard to case, as Windows matches them. A file counts only when its
// ids match the dump's record of the module: an image by its TimeDateStamp and SizeOfImage (or its
// CodeView id), a DWARF debug file by its CodeView id (GUID and age), a PDB by its GUID and the
// age of its DBI stream, as debuggers match it.
#pragma once

#include "formats/bytes.h"
#include "formats/minidump_reader.h"
#include "formats/pe_image.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crashreport {

std::string DebugFilePath(const std::string& directory, const formats::BuildId& id);

std::string ImagePath(const std::string& directory, const std::string& fileName,
                      std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);

// <pdb name>/<GUID><age>/<pdb name> under `directory`.
std::string PdbPath(const std::string& directory, const formats::PdbId& id);

// The file name of a module path as the process loaded it ("C:\app\launcher.exe" gives
// "launcher.exe").
std::string FileNameOf(const std::string& modulePath);

// What a file says of itself.
struct FileId {
    enum class Kind { kPe, kPdb };
    Kind kind = Kind::kPe;
    std::uint32_t timeDateStamp = 0;  // a PE file's
    std::uint32_t sizeOfImage = 0;
    std::optional<formats::PdbId> id;   // a PE file's CodeView record; a PDB's own GUID and age
    bool dwarf = false;                 // a PE file with DWARF sections
};

// Nothing when `bytes` are neither a PE file nor a PDB that can be read.
std::optional<FileId> IdentifyFile(formats::Bytes bytes);

// The dump's record of a module, the ids its files must match.
struct ModuleId {
    std::string fileName;
    std::uint32_t timeDateStamp = 0;
    std::uint32_t sizeOfImage = 0;
    std::optional<formats::PdbId> id;  // from the dump's CodeView record or from the image
};

struct Mismatch {
    std::string path;
    std::string why;  // "its build id ..., the module's ..."
};

struct ModuleFiles {
    std::string image;  // a PE file that is the module's image, for its unwind data
    std::string dwarf;  // a PE file with the module's DWARF (can be the image itself)
    std::string pdb;
    // Files that bear the module's names but not its ids, when no file of their kind matched.
    std::vector<Mismatch> mismatches;
};

class SymbolFolders {
public:
    // Searched in the order given: the first folder that holds a matching file of a kind wins.
    explicit SymbolFolders(std::vector<std::string> directories);

    const std::vector<std::string>& directories() const { return directories_; }

    // The module's files. When `module` carries no id, the image found gives it (its CodeView
    // record), and the debug files must then match that.
    ModuleFiles Find(ModuleId& module, bool haveImage);

private:
    // The entry of `directory` called `name`, whatever its case; empty when there is none.
    std::string Entry(const std::string& directory, const std::string& name);
    const std::optional<FileId>& Identify(const std::string& path);

    std::vector<std::string> directories_;
    std::map<std::string, std::map<std::string, std::string>> listings_;  // folded name -> name
    std::map<std::string, std::optional<FileId>> ids_;
};

}  // namespace crashreport
