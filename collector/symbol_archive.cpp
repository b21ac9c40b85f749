// The sizes that entries declare are not trusted: each entry is read in pieces and the bound is
// checked on what comes out, so a zip bomb stops at the bound whatever its headers say.
#include "collector/symbol_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <vector>

#include "collector/random_id.h"
#include "collector/zip_names.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 100000;
constexpr std::size_t kMaxNameBytes = 1024;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::vector<std::string> Components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A path as symbol stores lay out their files: <name>/<key>/<name> or .build-id/<xx>/<rest>.
bool IsStorePath(const std::string& path) {
    const auto parts = Components(path);
    if (parts.size() != 3) return false;
    return parts[0] == ".build-id" || Lower(parts[0]) == Lower(parts[2]);
}

struct Entry {
    zip_uint64_t index = 0;
    std::string name;  // inside the store
    bool folder = false;
};

// Moves the files of `staged` into `store`, each replacing any file of its name (a store key
// names one build's file, so the old and the new are the same), then flushes every folder touched.
std::optional<WriteFailure> MoveIntoStore(const fs::path& staged, const fs::path& store,
                                          const std::vector<std::string>& files) {
    std::vector<std::string> touched;
    for (const std::string& name : files) {
        const fs::path target = store / name;
        fs::path folder = store;
        for (const auto& part : fs::path(name).parent_path()) {
            folder /= part;
            if (!MakePrivateDirectory(folder.string())) {
                return WriteFailure{errno, "cannot create " + folder.string()};
            }
        }
        std::error_code error;
        fs::rename(staged / name, target, error);
        if (error) return WriteFailure{error.value(), "cannot move into place: " + target.string()};
        touched.push_back(target.parent_path().string());
    }
    for (const std::string& folder : touched) {
        if (auto failure = SyncDirectory(folder)) return failure;
    }
    return std::nullopt;
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/') return false;
    for (char c : name) {
        if (c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    auto parts = Components(name);
    if (parts.back().empty()) parts.pop_back();  // "folder/"
    if (parts.empty()) return false;
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") return false;
        // "C:" would name a drive where such names mean one.
        if (part.size() == 2 && part[1] == ':') return false;
    }
    return true;
}

SymbolsAnswer AddSymbolArchive(const std::string& store, const std::string& scratch,
                               std::span<const std::uint8_t> archive, std::uint64_t maxBytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) return SymbolsRefused{"cannot read the archive"};
    std::unique_ptr<zip_t, ZipCloser> zip(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!zip) {
        zip_source_free(source);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return SymbolsRefused{"not a zip archive: " + why};
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries) {
        return SymbolsRefused{"the archive holds too many entries"};
    }

    // Every name first: one bad entry refuses the whole archive before anything is written.
    const auto rawNames = CentralDirectoryNames(archive);
    if (!rawNames || rawNames->size() != static_cast<std::size_t>(count)) {
        return SymbolsRefused{"the archive's central directory cannot be read"};
    }
    for (const std::string& raw : *rawNames) {
        if (!IsSafeEntryName(raw)) return SymbolsRefused{"an entry's name would leave the store"};
    }
    std::vector<Entry> entries;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME)) {
            return SymbolsRefused{"an entry of the archive cannot be read"};
        }
        const std::string name(stat.name);
        if (!IsSafeEntryName(name))
            return SymbolsRefused{"the entry \"" + name + "\" would leave the store"};
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.get(), i, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) {
            return SymbolsRefused{"the entry \"" + name + "\" is a symbolic link"};
        }
        entries.push_back({i, name, name.back() == '/'});
    }

    // The release's archive holds the store under one top-level folder named like the package.
    std::string common;
    bool oneFolder = !entries.empty();
    bool allStorePaths = true;
    for (const Entry& entry : entries) {
        const std::string first = entry.name.substr(0, entry.name.find('/'));
        if (common.empty()) common = first;
        oneFolder = oneFolder && first == common && entry.name.size() > first.size();
        allStorePaths = allStorePaths && (entry.folder || IsStorePath(entry.name));
    }
    if (oneFolder && !allStorePaths && common != ".build-id") {
        std::vector<Entry> inside;
        for (Entry& entry : entries) {
            entry.name = entry.name.substr(common.size() + 1);
            if (!entry.name.empty()) inside.push_back(std::move(entry));
        }
        entries = std::move(inside);
    }

    const fs::path staged = fs::path(scratch) / ("symbols-" + RandomHex(8));
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{staged};
    if (!MakePrivateDirectory(staged.string())) return SymbolsRefused{"cannot unpack aside", true};

    std::uint64_t total = 0;
    std::vector<std::string> files;
    std::vector<std::uint8_t> contents;
    for (const Entry& entry : entries) {
        if (entry.folder) continue;
        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), entry.index, 0));
        if (!file) return SymbolsRefused{"the entry \"" + entry.name + "\" cannot be unpacked"};
        contents.clear();
        char buffer[65536];
        while (true) {
            const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
            if (got < 0) return SymbolsRefused{"the entry \"" + entry.name + "\" is damaged"};
            if (got == 0) break;
            total += static_cast<std::uint64_t>(got);
            if (total > maxBytes)
                return SymbolsRefused{"the archive unpacks to more than its bound"};
            contents.insert(contents.end(), buffer, buffer + got);
        }
        fs::path target = staged;
        for (const auto& part : fs::path(entry.name).parent_path()) {
            target /= part;
            MakePrivateDirectory(target.string());
        }
        if (auto failure = WriteWhole((staged / entry.name).string(), contents)) {
            return SymbolsRefused{failure->message, failure->NoRoom()};
        }
        files.push_back(entry.name);
    }
    if (auto failure = MoveIntoStore(staged, store, files)) {
        return SymbolsRefused{failure->message, failure->NoRoom()};
    }
    return SymbolsAdded{files.size()};
}

SymbolsAnswer AddSymbolFile(const std::string& store, const std::string& path,
                            std::span<const std::uint8_t> bytes) {
    if (!IsSafeEntryName(path) || path.back() == '/') {
        return SymbolsRefused{"the path \"" + path + "\" would leave the store"};
    }
    fs::path folder = store;
    for (const auto& part : fs::path(path).parent_path()) {
        folder /= part;
        if (!MakePrivateDirectory(folder.string()))
            return SymbolsRefused{"cannot create " + folder.string()};
    }
    if (auto failure = WriteWhole((fs::path(store) / path).string(), bytes)) {
        return SymbolsRefused{failure->message, failure->NoRoom()};
    }
    return SymbolsAdded{1};
}

}  // namespace collector
