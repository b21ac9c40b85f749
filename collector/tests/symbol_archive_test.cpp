// Symbol uploads: which entry names may be unpacked, and archives taken whole or refused whole.
#include "collector/symbol_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collector/zip_names.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

// One entry to pack. A name ending in '/' becomes a folder entry, and its contents are dropped.
// With symlink set, contents holds the link's target, which is how Unix zips store links. The name
// must not be empty, because MakeZip calls back() on it.
struct ZipEntry {
    std::string name;
    std::string contents;
    bool symlink = false;
};

// A zip archive in memory, written by libzip.
std::vector<std::uint8_t> MakeZip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close drops the archive's own reference to the buffer. This extra one keeps the buffer
    // alive so the finished bytes can be read back, and zip_source_free at the end releases it.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const ZipEntry& entry : entries) {
        // The trailing 0 leaves ownership of the bytes with the caller. libzip reads them only in
        // zip_close, so entries must outlive that call.
        zip_source_t* data =
            zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
        // ZIP_FL_ENC_RAW stores the name's bytes as given, so hostile names such as
        // "a\\..\\escape" reach the archive unaltered.
        const zip_int64_t index =
            entry.name.back() == '/'
                ? zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW)
                : zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
        // zip_file_add takes over the source when it succeeds, but a folder entry never uses it,
        // so it is freed here.
        if (entry.name.back() == '/') zip_source_free(data);
        if (entry.symlink) {
            // For Unix entries the file mode sits in the upper 16 bits of the external attributes,
            // hence the shift. S_IFLNK there is what marks the entry as a link.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        }
    }
    // The zip is written into the buffer only here, so the size and bytes must be read afterwards.
    EXPECT_EQ(zip_close(archive), 0);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

class SymbolArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("symbol-archive-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(store());
        fs::create_directories(scratch());
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string store() const { return (root_ / "store").string(); }
    std::string scratch() const { return (root_ / "scratch").string(); }
    // Walks root_ rather than just the store, so files left behind in scratch show up too. Paths
    // therefore start with "store/", and an empty list means nothing remains in either place.
    // Sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> StoreFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), root_).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // A missing file reads as an empty string, so compare against contents that are not empty.
    std::string Read(const std::string& path) const {
        std::ifstream file(root_ / "store" / path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST(EntryName, OnlyRelativeNamesThatStayInsideAreSafe) {
    struct Case {
        std::string name;
        bool safe;
    };
    // "a/.." is refused although it resolves to the folder itself, while a trailing slash is
    // accepted because folder entries carry one. The NUL case passes its length explicitly, as the
    // literal would otherwise end at "a".
    const Case cases[] = {
        {"launcher.exe/6B21AA37f000/launcher.exe", true},
        {".build-id/af/0268bfe6c70702cbf95eb638dde11f.debug", true},
        {"Tiv-1.0.0-win64-symbols/", true},
        {"a b/c", true},
        {"", false},
        {"/etc/passwd", false},
        {"../up", false},
        {"a/../../up", false},
        {"a/..", false},
        {"./a", false},
        {"a//b", false},
        {"dravencore.pdb\\X\\dravencore.pdb", false},
        {std::string("a\0b", 3), false},
        {"C:/Windows/x", false},
        {"a\nb", false},
        {std::string(2000, 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}

TEST_F(SymbolArchive, TheReleasesArchiveLosesItsTopFolderAndLandsAsAStore) {
    const auto archive =
        MakeZip({{"Tiv-1.0.0-win64-symbols/", ""},
                 {"Tiv-1.0.0-win64-symbols/.build-id/af/0268.debug", "debug"},
                 {"Tiv-1.0.0-win64-symbols/launcher.exe/6B21AA37f000/launcher.exe", "image"}});
    const SymbolsAnswer answer = AddSymbolArchive(store(), scratch(), archive, 1 << 20);
    // The streamed message is evaluated only when the assertion fails, so std::get does not throw
    // on success.
    ASSERT_TRUE(std::holds_alternative<SymbolsAdded>(answer))
        << std::get<SymbolsRefused>(answer).why;
    // The folder entry is not counted: three entries, two files.
    EXPECT_EQ(std::get<SymbolsAdded>(answer).files, 2u);
    EXPECT_EQ(StoreFiles(),
              (std::vector<std::string>{"store/.build-id/af/0268.debug",
                                        "store/launcher.exe/6B21AA37f000/launcher.exe"}));
    EXPECT_EQ(Read("launcher.exe/6B21AA37f000/launcher.exe"), "image");
}

// This archive also has a single top folder, dravencore.pdb, but here it is part of the store's
// layout and must not be stripped.
TEST_F(SymbolArchive, AMicrosoftStyleStoreKeepsItsLayout) {
    const auto archive =
        MakeZip({{"dravencore.pdb/0123456789ABCDEF0123456789ABCDEF1/dravencore.pdb", "pdb"}});
    const SymbolsAnswer answer = AddSymbolArchive(store(), scratch(), archive, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<SymbolsAdded>(answer));
    EXPECT_EQ(Read("dravencore.pdb/0123456789ABCDEF0123456789ABCDEF1/dravencore.pdb"), "pdb");
}

TEST_F(SymbolArchive, OneBadEntryRefusesTheWholeArchiveAndWritesNothing) {
    struct Case {
        const char* what;
        ZipEntry bad;
    };
    const Case cases[] = {
        {"dot-dot", {"a/../../escape", "x"}},
        {"absolute", {"/tmp/escape", "x"}},
        {"backslash", {"a\\..\\escape", "x"}},
        {"symlink", {"a/link", "/etc/passwd", true}},
    };
    for (const Case& c : cases) {
        // The good entry comes first, so unpacking straight into the store entry by entry would
        // leave it behind and fail the check below.
        const auto archive = MakeZip({{"good/K/good", "kept?"}, c.bad});
        const SymbolsAnswer answer = AddSymbolArchive(store(), scratch(), archive, 1 << 20);
        ASSERT_TRUE(std::holds_alternative<SymbolsRefused>(answer)) << c.what;
        EXPECT_FALSE(std::get<SymbolsRefused>(answer).noRoom) << c.what;
        EXPECT_EQ(StoreFiles(), std::vector<std::string>()) << c.what;
    }
}

TEST_F(SymbolArchive, ANameWithANulIsRefusedThoughLibzipShowsItWithASpace) {
    auto archive = MakeZip({{"good/K/good", "x"}, {"abcXdef/K/abcXdef", "x"}});
    std::string text(archive.begin(), archive.end());
    // Searches the untouched copy while patching the archive, so at must step past each match.
    // Every name occurs in both the local header and the central directory, and both must change.
    // Swapping one byte for another keeps all lengths and offsets valid, and the checksum covers
    // only contents.
    for (std::size_t at = text.find("abcXdef"); at != std::string::npos;
         at = text.find("abcXdef", at)) {
        archive[at + 3] = 0;
        ++at;
    }
    const auto names = CentralDirectoryNames(archive);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    // 17 is 7 for "abc\0def", 3 for "/K/" and 7 again.
    EXPECT_EQ((*names)[1], std::string("abc\0def/K/abc\0def", 17));
    const SymbolsAnswer answer = AddSymbolArchive(store(), scratch(), archive, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<SymbolsRefused>(answer));
    EXPECT_EQ(StoreFiles(), std::vector<std::string>());
}

TEST_F(SymbolArchive, AnArchiveThatUnpacksPastTheBoundIsRefusedWhole) {
    // The first file fits the 4096 bound and the second takes the total to 6000. Repeated letters
    // compress to far less than the bound, so checking the upload's own size would not catch this.
    const auto archive =
        MakeZip({{"a/K/a", std::string(1000, 'a')}, {"b/K/b", std::string(5000, 'b')}});
    const SymbolsAnswer answer = AddSymbolArchive(store(), scratch(), archive, 4096);
    ASSERT_TRUE(std::holds_alternative<SymbolsRefused>(answer));
    EXPECT_EQ(StoreFiles(), std::vector<std::string>());
}

TEST_F(SymbolArchive, NotAZipIsRefused) {
    // Starts with the same two letters as a real zip, so a check of those alone would let it
    // through.
    const std::string text = "PK but not really a zip";
    const SymbolsAnswer answer = AddSymbolArchive(
        store(), scratch(), std::vector<std::uint8_t>(text.begin(), text.end()), 1 << 20);
    EXPECT_TRUE(std::holds_alternative<SymbolsRefused>(answer));
}

TEST_F(SymbolArchive, OneFileGoesWhereItsPathSaysOrNowhere) {
    const std::vector<std::uint8_t> bytes = {'M', 'Z'};
    EXPECT_TRUE(std::holds_alternative<SymbolsAdded>(
        AddSymbolFile(store(), "game.exe/6B21AA37f000/game.exe", bytes)));
    EXPECT_EQ(Read("game.exe/6B21AA37f000/game.exe"), "MZ");
    // "a/" would pass as an entry name in an archive, but a single file needs a path that names a
    // file.
    for (const char* path : {"../x", "a/", "/x", "a\\b"}) {
        EXPECT_TRUE(std::holds_alternative<SymbolsRefused>(AddSymbolFile(store(), path, bytes)))
            << path;
    }
}

}  // namespace
}  // namespace collector
