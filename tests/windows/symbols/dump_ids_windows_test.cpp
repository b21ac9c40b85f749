// A real crash through the real launcher, dumped by the real faultkeep.exe: the dump must name
// each of our modules by the build id its file carries, and for the shipped (stripped) binaries
// the dump's module records must lead into the symbol store.
#include "tests/windows/process_runner.h"

#include "formats/minidump_reader.h"
#include "platform/windows_api.h"

#include <dbghelp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// The modules of ours that the crashed process loads; faultkeep.exe runs in a process of its own.
const wchar_t* const kLoadedModules[] = {L"launcher.exe", L"dravencore.dll"};

struct CodeViewId {
    std::array<std::uint8_t, 16> signature{};
    std::uint32_t age = 0;

    bool operator==(const CodeViewId&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CodeViewId& id) {
    char text[8];
    for (const std::uint8_t byte : id.signature) {
        std::snprintf(text, sizeof text, "%02x", byte);
        out << text;
    }
    return out << " age " << id.age;
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::wstring& path) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[65536];
    for (std::size_t count; (count = std::fread(block, 1, sizeof block, file)) > 0;) {
        bytes.insert(bytes.end(), block, block + count);
    }
    std::fclose(file);
    return bytes;
}

// The RSDS record of the PE file at `path`, found through dbghelp's own reading of the headers
// (a file, not a loaded image: the debug entry's file offset holds), so that the expected id
// does not come from the code that put it into the dump.
std::optional<CodeViewId> FileCodeView(const std::wstring& path) {
    const std::optional<std::vector<std::uint8_t>> bytes = ReadFileBytes(path);
    if (!bytes) {
        ADD_FAILURE() << "cannot read the file";
        return std::nullopt;
    }
    ULONG size = 0;
    auto* base = const_cast<std::uint8_t*>(bytes->data());
    const auto* entries = static_cast<const IMAGE_DEBUG_DIRECTORY*>(
        ::ImageDirectoryEntryToData(base, FALSE, IMAGE_DIRECTORY_ENTRY_DEBUG, &size));
    if (entries == nullptr) {
        return std::nullopt;
    }
    const auto* end = bytes->data() + bytes->size();
    for (std::size_t i = 0; i < size / sizeof *entries; ++i) {
        const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
        if (reinterpret_cast<const std::uint8_t*>(&entry + 1) > end) {
            return std::nullopt;
        }
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < 24 ||
            entry.PointerToRawData > bytes->size() - 24) {
            continue;
        }
        const std::uint8_t* record = bytes->data() + entry.PointerToRawData;
        if (std::memcmp(record, "RSDS", 4) != 0) {
            continue;
        }
        CodeViewId id;
        std::memcpy(id.signature.data(), record + 4, 16);
        std::memcpy(&id.age, record + 20, 4);
        return id;
    }
    return std::nullopt;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& unit : text) {
        unit = static_cast<wchar_t>(std::towlower(unit));
    }
    return text;
}

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Crashes launcher.exe in `directory` (which holds it, faultkeep.exe and dravencore.dll) with
// the sample engine's access violation, and reads back the one dump that faultkeep wrote.
std::optional<formats::minidump::Minidump> CrashAndReadDump(const std::wstring& directory) {
    const std::wstring dumps = wintest::CrashDumpDirectory();
    const std::set<std::wstring> before = wintest::FileNames(dumps, L"*.dmp");
    wintest::Start(directory + L"\\launcher.exe", {L"--crash", L"access-violation"});
    const std::vector<std::wstring> added = wintest::NewFileNames(dumps, L"*.dmp", before);
    if (dumps.empty() || added.size() != 1) {
        ADD_FAILURE() << added.size() << " new dumps";
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> bytes =
        ReadFileBytes(dumps + L"\\" + added[0]);
    if (!bytes) {
        ADD_FAILURE() << "cannot read the dump";
        return std::nullopt;
    }
    formats::Result<formats::minidump::Minidump> dump =
        formats::minidump::Minidump::Parse(std::move(*bytes));
    if (!dump) {
        ADD_FAILURE() << dump.error();
        return std::nullopt;
    }
    return *dump;
}

// The dump's modules that were loaded from `directory`, by file name in lower case.
std::map<std::wstring, formats::minidump::Module> OurModules(
    const formats::minidump::Minidump& dump, const std::wstring& directory) {
    std::map<std::wstring, formats::minidump::Module> ours;
    const formats::Result<std::vector<formats::minidump::Module>> modules = dump.Modules();
    if (!modules) {
        ADD_FAILURE() << modules.error();
        return ours;
    }
    const std::wstring prefix = Lower(directory) + L"\\";
    for (const formats::minidump::Module& module : *modules) {
        const std::wstring path = Lower(Wide(module.name));
        if (path.compare(0, prefix.size(), prefix) == 0) {
            ours[path.substr(prefix.size())] = module;
        }
    }
    return ours;
}

CodeViewId IdOf(const formats::minidump::Module& module) {
    CodeViewId id;
    if (module.pdb) {
        id.signature = module.pdb->guid;
        id.age = module.pdb->age;
    }
    return id;
}

// Each loaded module of ours is in the dump with the id of the file it was loaded from.
void ExpectIdsOfFiles(const std::map<std::wstring, formats::minidump::Module>& ours,
                      const std::wstring& directory) {
    ASSERT_EQ(ours.size(), std::size(kLoadedModules));
    for (const wchar_t* name : kLoadedModules) {
        SCOPED_TRACE(testing::Message() << "module " << std::string(name, name + wcslen(name)));
        ASSERT_EQ(ours.count(name), 1u);
        const formats::minidump::Module& module = ours.at(name);
        ASSERT_TRUE(module.pdb.has_value()) << "no RSDS record in the dump";
        const std::optional<CodeViewId> file = FileCodeView(directory + L"\\" + name);
        ASSERT_TRUE(file.has_value()) << "no RSDS record in the file";
        EXPECT_EQ(IdOf(module), *file);
    }
}

TEST(DumpIds, EachOfOurModulesIsRecordedWithTheIdOfItsFile) {
    const std::wstring directory = wintest::MakeTestDirectory(L"ids");
    for (const wchar_t* name : {L"launcher.exe", L"faultkeep.exe", L"dravencore.dll"}) {
        wintest::CopyBuilt(name, directory + L"\\" + name);
    }
    const std::optional<formats::minidump::Minidump> dump = CrashAndReadDump(directory);
    ASSERT_TRUE(dump.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectIdsOfFiles(OurModules(*dump, directory), directory));
}

// The shipped binaries, stripped, crash and dump the same way; from each module record the
// symbol store gives the binary (by time stamp and size) and the debug file (by build id).
TEST(DumpIds, TheShippedBinariesModuleRecordsLeadIntoTheSymbolStore) {
    const std::wstring build = wintest::BinDirectory() + L"\\..";
    const std::wstring store = build + L"\\symbols";
    const std::wstring directory = wintest::MakeTestDirectory(L"shipped-ids");
    for (const wchar_t* name : {L"launcher.exe", L"faultkeep.exe", L"dravencore.dll"}) {
        const std::wstring source = build + L"\\stripped\\" + name;
        ASSERT_TRUE(::CopyFileW(source.c_str(), (directory + L"\\" + name).c_str(), FALSE))
            << "error " << ::GetLastError();
    }
    const std::optional<formats::minidump::Minidump> dump = CrashAndReadDump(directory);
    ASSERT_TRUE(dump.has_value());
    const std::map<std::wstring, formats::minidump::Module> ours = OurModules(*dump, directory);
    ASSERT_NO_FATAL_FAILURE(ExpectIdsOfFiles(ours, directory));

    for (const auto& [name, module] : ours) {
        SCOPED_TRACE(testing::Message() << "module " << std::string(name.begin(), name.end()));
        wchar_t key[32];
        std::swprintf(key, std::size(key), L"%08X%x", static_cast<unsigned>(module.timeDateStamp),
                      static_cast<unsigned>(module.size));
        const std::wstring copy = store + L"\\" + name + L"\\" + key + L"\\" + name;
        EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(directory + L"\\" + name))
            << "the store's copy of the shipped binary, under its dump key";

        // The build id as binutils spells it: the signature's first three fields are
        // little-endian numbers in the record.
        const std::string id = formats::SymbolStoreId(*module.pdb).substr(0, 32);
        const std::wstring hex = Lower(Wide(id));
        const std::wstring debug =
            store + L"\\.build-id\\" + hex.substr(0, 2) + L"\\" + hex.substr(2) + L".debug";
        const std::optional<CodeViewId> debugId = FileCodeView(debug);
        ASSERT_TRUE(debugId.has_value()) << "no debug file with an id at the build id's place";
        EXPECT_EQ(*debugId, IdOf(module));
    }
}

}  // namespace
