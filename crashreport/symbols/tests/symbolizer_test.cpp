// Names, lines and inlined calls from an engine built by each toolchain (DWARF in the image or in
// a debug file, CodeView in a PDB; x64 and i686), and the symbol folders' search: the three
// layouts, names in any case, the order of the folders, and files whose ids do not match.
#include "crashreport/symbols/symbolizer.h"
#include "crashreport/symbols/symbol_store.h"
#include "crashreport/tests/test_engines.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace crashreport {
namespace {

namespace fs = std::filesystem;
using testing::EnginePath;
using testing::FindCode;
using testing::MarkLine;
using testing::ReadBytes;

formats::PeImage Image(const std::string& name) {
    formats::Result<formats::PeImage> image =
        formats::PeImage::Parse(ReadBytes(EnginePath(name)), formats::PeImage::Layout::kFile);
    if (!image) {
        throw std::runtime_error(name + " is no PE image");
    }
    return *image;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DebugInfo, NamesFunctionsLinesAndInlinedCallsFromEachToolchainsDebugInformation) {
    struct Case {
        const char* debugFile;
        const char* image;
        DebugInfo::Kind kind;
        const char* crash;  // the function holding the inlined calls, as the format names it
    };
    const Case cases[] = {
        {"mingw_x64.dll", "mingw_x64.dll", DebugInfo::Kind::kDwarf,
         "engine::Crash(int volatile*, int)"},
        {"mingw_x64.debug", "mingw_x64_stripped.dll", DebugInfo::Kind::kDwarf,
         "engine::Crash(int volatile*, int)"},
        // Demangled from i386 linkage names, which binutils' addr2line -C gets wrong.
        {"mingw_x86.dll", "mingw_x86.dll", DebugInfo::Kind::kDwarf,
         "engine::Crash(int volatile*, int)"},
        {"msvc_x64.pdb", "msvc_x64.dll", DebugInfo::Kind::kPdb, "engine::Crash"},
        {"msvc_x86.pdb", "msvc_x86.dll", DebugInfo::Kind::kPdb, "engine::Crash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debugFile);
        const formats::Result<std::shared_ptr<const DebugInfo>> debug =
            DebugInfo::Open(EnginePath(c.debugFile));
        ASSERT_TRUE(debug) << debug.error();
        EXPECT_EQ((*debug)->kind(), c.kind);
        const formats::PeImage image = Image(c.image);

        const std::optional<std::uint32_t> store =
            FindCode(**debug, image, {"Store", "Fault", "Crash"});
        ASSERT_TRUE(store) << "no code of Store inlined through Fault into Crash";
        const Symbolized found = (*debug)->Symbolize(*store);
        const unsigned lines[] = {MarkLine("store"), MarkLine("fault"), MarkLine("crash")};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(EndsWith(found.chain[i].file, "nested_engine.cpp")) << found.chain[i].file;
            EXPECT_EQ(found.chain[i].line, lines[i]) << found.chain[i].function;
        }
        EXPECT_EQ(found.chain[2].function, c.crash);
        ASSERT_TRUE(found.functionStart);
        EXPECT_LT(*found.functionStart, *store);
        EXPECT_EQ((*debug)->Symbolize(*found.functionStart).chain.back().function, c.crash)
            << "the start is Crash's own first byte";

        const std::optional<std::uint32_t> call = FindCode(**debug, image, {"veklaunch_main"});
        ASSERT_TRUE(call);
        bool callLine = false;
        for (std::uint32_t rva = *call; rva < *call + 0x20; ++rva) {
            const InlineChain chain = (*debug)->Symbolize(rva).chain;
            callLine = callLine || (chain.size() == 1 && chain[0].function == "veklaunch_main" &&
                                    chain[0].line == MarkLine("main"));
        }
        EXPECT_TRUE(callLine) << "the entry's call to Crash has its line";
        EXPECT_TRUE((*debug)->Symbolize(0x7FFFFFF0).chain.empty()) << "far outside the code";
    }
}

TEST(DebugInfo, SaysWhyBytesAreNoDebugInformation) {
    std::vector<std::uint8_t> pdb = ReadBytes(EnginePath("msvc_x64.pdb"));
    pdb.resize(0x1000);  // the header and the first block
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {{'E', 'L', 'F', 0, 1, 2, 3}, "x is neither a PDB nor a PE file"},
        {ReadBytes(EnginePath("mingw_x64_stripped.dll")), "x holds no DWARF debug information"},
        {ReadBytes(EnginePath("msvc_x64.dll")), "x holds no DWARF debug information"},
        {pdb, "x is a damaged PDB: "},
    };
    for (const Case& c : cases) {
        const formats::Result<std::shared_ptr<const DebugInfo>> debug =
            DebugInfo::FromBytes(c.bytes, "x");
        ASSERT_FALSE(debug) << c.error;
        EXPECT_EQ(debug.error().rfind(c.error, 0), 0u) << debug.error();
    }
    EXPECT_EQ(DebugInfo::Open("/no/such/file.pdb").error(), "cannot read /no/such/file.pdb");
}

TEST(SymbolStore, PathsFollowTheLayoutOfTheSymbolsDirectory) {
    const formats::BuildId id = {0x21, 0x0C, 0x3F, 0x9A, 0xD8, 0xB4, 0x1A, 0x4E,
                                 0x8F, 0x21, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    EXPECT_EQ(DebugFilePath("/s", id), "/s/.build-id/9a/3f0c21b4d84e1a8f21c3d4e5f60718.debug");
    EXPECT_EQ(ImagePath("/s", "launcher.exe", 0x0B21130C, 0x3D000),
              "/s/launcher.exe/0B21130C3d000/launcher.exe");
    EXPECT_EQ(FileNameOf("Z:\\tmp\\app\\dravencore.dll"), "dravencore.dll");
    EXPECT_EQ(FileNameOf("/usr/lib/x.so"), "x.so");
    EXPECT_EQ(FileNameOf("plain.exe"), "plain.exe");
}

TEST(IdentifyFile, ReadsTheIdsThatTieImagesAndDebugFilesTogether) {
    const std::optional<FileId> dll = IdentifyFile(ReadBytes(EnginePath("msvc_x64.dll")));
    const std::optional<FileId> pdb = IdentifyFile(ReadBytes(EnginePath("msvc_x64.pdb")));
    ASSERT_TRUE(dll && pdb && dll->id && pdb->id);
    EXPECT_EQ(dll->kind, FileId::Kind::kPe);
    EXPECT_EQ(pdb->kind, FileId::Kind::kPdb);
    EXPECT_EQ(dll->id->guid, pdb->id->guid);
    EXPECT_EQ(dll->id->age, pdb->id->age);
    EXPECT_TRUE(EndsWith(dll->id->pdbName, "msvc_x64.pdb")) << dll->id->pdbName;
    EXPECT_EQ(dll->timeDateStamp, Image("msvc_x64.dll").timeDateStamp());
    EXPECT_EQ(dll->sizeOfImage, Image("msvc_x64.dll").sizeOfImage());
    EXPECT_FALSE(dll->dwarf);

    const std::optional<FileId> whole = IdentifyFile(ReadBytes(EnginePath("mingw_x64.dll")));
    const std::optional<FileId> stripped =
        IdentifyFile(ReadBytes(EnginePath("mingw_x64_stripped.dll")));
    const std::optional<FileId> debugFile = IdentifyFile(ReadBytes(EnginePath("mingw_x64.debug")));
    ASSERT_TRUE(whole && stripped && debugFile && whole->id && stripped->id && debugFile->id);
    EXPECT_TRUE(whole->dwarf && debugFile->dwarf && !stripped->dwarf);
    EXPECT_EQ(stripped->id->guid, whole->id->guid);
    EXPECT_EQ(debugFile->id->guid, whole->id->guid);

    EXPECT_FALSE(IdentifyFile(std::vector<std::uint8_t>{'M', 'Z', 0, 0}));
    std::vector<std::uint8_t> cutPdb = ReadBytes(EnginePath("msvc_x64.pdb"));
    cutPdb.resize(64);
    EXPECT_FALSE(IdentifyFile(cutPdb));
}

// Folders laid out by a test under a fresh temporary root.
class Folders {
public:
    Folders() {
        root_ = fs::temp_directory_path() / ("symbol-folders-test-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(count_++));
        fs::create_directories(root_);
    }
    ~Folders() { fs::remove_all(root_); }
    // Copies the engine file `name` to `relative` under the root; returns the copy's path.
    std::string Put(const std::string& name, const std::string& relative) const {
        const fs::path to = root_ / relative;
        fs::create_directories(to.parent_path());
        fs::copy_file(EnginePath(name), to, fs::copy_options::overwrite_existing);
        return to.string();
    }
    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

private:
    static inline int count_ = 0;
    fs::path root_;
};

// The dump's record of an engine loaded as engine.dll: the ids of `image`.
ModuleId EngineModule(const std::string& image) {
    const std::optional<FileId> file = IdentifyFile(ReadBytes(EnginePath(image)));
    return {"engine.dll", file->timeDateStamp, file->sizeOfImage, file->id};
}

std::string StoreKey(const std::string& image) {
    const ModuleId module = EngineModule(image);
    char key[24];
    std::snprintf(key, sizeof key, "%08X%x", module.timeDateStamp, module.sizeOfImage);
    return key;
}

TEST(SymbolFolders, FindsEachLayoutsFilesByNameAndUsesOnlyThoseWhoseIdsMatch) {
    const Folders folders;
    // The project's own store: the stripped image under its key, the debug file by build id.
    const std::string store = folders.Path("store");
    const std::string storeImage =
        folders.Put("mingw_x64_stripped.dll",
                    "store/engine.dll/" + StoreKey("mingw_x64_stripped.dll") + "/engine.dll");
    ModuleId mingw = EngineModule("mingw_x64_stripped.dll");
    const std::string storeDebug =
        folders.Put("mingw_x64.debug", "store/" + DebugFilePath("", mingw.id->guid).substr(1));
    // A plain build folder: the unstripped image, under a name in another case.
    const std::string plainImage = folders.Put("mingw_x64.dll", "bin/Engine.DLL");
    // A Microsoft-style store of the Microsoft-built engine and its PDB.
    ModuleId msvc = EngineModule("msvc_x64.dll");
    const std::string msvcImage =
        folders.Put("msvc_x64.dll", "ms/engine.dll/" + StoreKey("msvc_x64.dll") + "/engine.dll");
    const std::string msvcPdb = folders.Put(
        "msvc_x64.pdb", "ms/msvc_x64.pdb/" + formats::SymbolStoreId(*msvc.id) + "/msvc_x64.pdb");
    // Another build's files under the Microsoft-built engine's names.
    const std::string otherImage = folders.Put("msvc_x86.dll", "other/engine.dll");
    const std::string otherPdb = folders.Put("msvc_x86.pdb", "other/msvc_x64.pdb");
    const std::string plainPdb = folders.Put("msvc_x64.pdb", "plain/msvc_x64.pdb");

    // As a Windows linker names the PDB, in another case than the files have.
    ModuleId msvcOnWindows = msvc;
    msvcOnWindows.id->pdbName = "D:\\out\\MSVC_X64.PDB";

    struct Case {
        const char* name;
        ModuleId module;
        std::vector<std::string> directories;
        std::string image;
        std::string dwarf;
        std::string pdb;
        std::vector<std::string> mismatches;
    };
    const std::string base = folders.Path("");
    const Case cases[] = {
        {"project store", mingw, {base + "store"}, storeImage, storeDebug, "", {}},
        {"plain folder, any case", mingw, {base + "bin"}, plainImage, plainImage, "", {}},
        {"the first folder wins",
         mingw,
         {base + "bin", base + "store"},
         plainImage,
         plainImage,
         "",
         {}},
        {"in the order given",
         mingw,
         {base + "store", base + "bin"},
         storeImage,
         storeDebug,
         "",
         {}},
        {"Microsoft store", msvc, {base + "ms"}, msvcImage, "", msvcPdb, {}},
        {"a Windows path to the PDB", msvcOnWindows, {base + "ms"}, msvcImage, "", msvcPdb, {}},
        {"ids that do not match", msvc, {base + "other"}, "", "", "", {otherImage, otherPdb}},
        {"a match in a later folder",
         msvc,
         {base + "other", base + "ms"},
         msvcImage,
         "",
         msvcPdb,
         {}},
        {"a PDB beside another image",
         msvc,
         {base + "other", base + "plain"},
         "",
         "",
         plainPdb,
         {otherImage}},
        {"another toolchain's files",
         mingw,
         {base + "ms", base + "other"},
         "",
         "",
         "",
         {otherImage}},
        {"no folder", mingw, {base + "none"}, "", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SymbolFolders search(c.directories);
        ModuleId module = c.module;
        const ModuleFiles found = search.Find(module, false);
        EXPECT_EQ(found.image, c.image);
        EXPECT_EQ(found.dwarf, c.dwarf);
        EXPECT_EQ(found.pdb, c.pdb);
        std::vector<std::string> mismatches;
        for (const Mismatch& mismatch : found.mismatches) {
            mismatches.push_back(mismatch.path);
            EXPECT_EQ(mismatch.why.rfind("its ", 0), 0u) << mismatch.why;
        }
        EXPECT_EQ(mismatches, c.mismatches);
    }
}

TEST(SymbolFolders, TakesTheIdFromTheImageWhenTheDumpHasNone) {
    const Folders folders;
    const std::string image = folders.Put("msvc_x64.dll", "bin/engine.dll");
    const std::string pdb = folders.Put("msvc_x64.pdb", "bin/msvc_x64.pdb");
    ModuleId module = EngineModule("msvc_x64.dll");
    const formats::PdbId id = *module.id;
    module.id.reset();
    SymbolFolders search({folders.Path("bin")});
    const ModuleFiles found = search.Find(module, false);
    EXPECT_EQ(found.image, image);
    EXPECT_EQ(found.pdb, pdb);
    ASSERT_TRUE(module.id);
    EXPECT_EQ(module.id->guid, id.guid);

    // Another build's engine.dll: a mismatch, unless the dump holds the image itself.
    ModuleId other = EngineModule("msvc_x86.dll");
    const std::vector<Mismatch> mismatches =
        SymbolFolders({folders.Path("bin")}).Find(other, false).mismatches;
    ASSERT_EQ(mismatches.size(), 1u);
    EXPECT_EQ(mismatches[0].path, image);
    EXPECT_TRUE(SymbolFolders({folders.Path("bin")}).Find(other, true).mismatches.empty());
}

}  // namespace
}  // namespace crashreport
