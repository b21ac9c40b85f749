#include "faultkeep/codeview_records.h"

#include "faultkeep/tests/applied_edits.h"
#include "formats/minidump_reader.h"
#include "formats/testing/dump_builder.h"
#include "formats/testing/image_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace faultkeep {
namespace {

using formats::minidump::Location;
using formats::testing::ByteWriter;
using formats::testing::DumpBuilder;
using formats::testing::Poke;
using formats::testing::Poke32;

constexpr std::uint32_t kImageSize = 0x2000;
constexpr std::uint32_t kDirectoryRva = 0x1000;
constexpr std::uint32_t kRecordRva = 0x1100;
constexpr std::uint32_t kStamp = 0x5F5E1000;

std::vector<std::uint8_t> Rsds(std::uint8_t first, std::uint32_t age, const std::string& pdb = "") {
    std::vector<std::uint8_t> guid;
    for (std::uint8_t i = 0; i < 16; ++i) {
        guid.push_back(static_cast<std::uint8_t>(first + i));
    }
    return formats::testing::Rsds(guid, age, pdb);
}

struct DebugEntry {
    std::uint32_t type;
    std::uint32_t size;
    std::uint32_t rva;
};

// A loaded image as the loader maps it: the headers, a debug directory at kDirectoryRva with
// `entries`, and `record` at kRecordRva; the fields before them, when set, overwrite what the
// headers say.
struct ImageRecipe {
    std::uint16_t magic = 0x20B;
    std::uint32_t timeDateStamp = kStamp;
    std::optional<std::uint32_t> sizeOfImage = std::nullopt;
    std::optional<std::uint32_t> newHeader = std::nullopt;
    std::optional<std::uint32_t> directoryCount = std::nullopt;
    std::uint32_t directoryRva = kDirectoryRva;
    std::vector<DebugEntry> entries;
    std::vector<std::uint8_t> record;
};

std::vector<std::uint8_t> Image(const ImageRecipe& recipe) {
    ByteWriter debugData;
    for (const DebugEntry& entry : recipe.entries) {
        debugData.Zeros(12).U32(entry.type).U32(entry.size).U32(entry.rva).U32(0x600);
    }
    debugData.Zeros(kRecordRva - kDirectoryRva - debugData.bytes().size()).Raw(recipe.record);
    formats::testing::ImageRecipe image;
    image.is64 = recipe.magic != 0x10B;
    image.timeDateStamp = recipe.timeDateStamp;
    image.sections = {{".rdata", kDirectoryRva, debugData, formats::testing::kData, 0}};
    image.directories[6] = {recipe.directoryRva,
                            static_cast<std::uint32_t>(28 * recipe.entries.size())};
    std::vector<std::uint8_t> mapped = formats::testing::MapImage(image);
    EXPECT_EQ(mapped.size(), kImageSize);
    // The optional header follows "PE\0\0" and the file header; the count of data directories
    // lies 16 bytes further on in PE32+, whose ImageBase and stack and heap sizes are wider.
    const std::uint64_t optional = formats::testing::kPeHeaderOffset + 24;
    const std::uint64_t directoryCount = optional + (image.is64 ? 108 : 92);
    Poke(mapped, optional, recipe.magic, 2);
    if (recipe.sizeOfImage) {
        Poke32(mapped, optional + 56, *recipe.sizeOfImage);
    }
    if (recipe.directoryCount) {
        Poke32(mapped, directoryCount, *recipe.directoryCount);
    }
    if (recipe.newHeader) {
        Poke32(mapped, 0x3C, *recipe.newHeader);
    }
    return mapped;
}

// A crashed process's memory: images at their bases, nothing else readable.
class FakeProcess {
public:
    void Load(std::uint64_t base, std::vector<std::uint8_t> image) {
        images_[base] = std::move(image);
    }
    ProcessReader Reader() const {
        return [this](std::uint64_t address,
                      std::size_t size) -> std::optional<std::vector<std::uint8_t>> {
            for (const auto& [base, image] : images_) {
                if (address >= base && address - base <= image.size() &&
                    size <= image.size() - (address - base)) {
                    const auto from = image.begin() + static_cast<std::ptrdiff_t>(address - base);
                    return std::vector<std::uint8_t>(from,
                                                     from + static_cast<std::ptrdiff_t>(size));
                }
            }
            return std::nullopt;
        };
    }

private:
    std::map<std::uint64_t, std::vector<std::uint8_t>> images_;
};

constexpr std::uint64_t kBase = 0x140000000;

TEST(LoadedCodeViewRecord, ReadsTheRecordOrNothingFromEachKindOfImage) {
    const std::vector<std::uint8_t> rsds = Rsds(0x10, 1);
    const DebugEntry codeView{2, static_cast<std::uint32_t>(rsds.size()), kRecordRva};
    struct Case {
        const char* name;
        ImageRecipe recipe;
        bool found;
    };
    const Case cases[] = {
        {"PE32+", {.entries = {codeView}, .record = rsds}, true},
        {"PE32", {.magic = 0x10B, .entries = {codeView}, .record = rsds}, true},
        {"after another kind of entry",
         {.entries = {{13, 20, 0x1800}, codeView}, .record = rsds},
         true},
        {"with a PDB path",
         {.entries = {{2, 30, kRecordRva}}, .record = Rsds(0x10, 1, "a.pdb")},
         true},
        {"no debug directory", {.directoryRva = 0, .entries = {codeView}, .record = rsds}, false},
        {"too few data directories",
         {.directoryCount = 6, .entries = {codeView}, .record = rsds},
         false},
        {"no CodeView entry", {.entries = {{13, 20, 0x1800}}, .record = rsds}, false},
        {"record past the image", {.entries = {{2, 25, kImageSize - 8}}, .record = rsds}, false},
        {"record only in the file", {.entries = {{2, 25, 0}}, .record = rsds}, false},
        {"record too long",
         {.entries = {{2, kMaxCodeViewRecord + 1, kRecordRva}}, .record = rsds},
         false},
        {"headers past the image",
         {.newHeader = kImageSize - 16, .entries = {codeView}, .record = rsds},
         false},
        {"directory past the image",
         {.directoryRva = kImageSize - 8, .entries = {codeView}, .record = rsds},
         false},
        {"neither PE32 nor PE32+", {.magic = 0x107, .entries = {codeView}, .record = rsds}, false},
        // Another image mapped where the module was: its own record is not the module's.
        {"another time stamp",
         {.timeDateStamp = kStamp + 1, .entries = {codeView}, .record = rsds},
         false},
        {"another size",
         {.sizeOfImage = kImageSize + 0x1000, .entries = {codeView}, .record = rsds},
         false},
        {"another PE32's size",
         {.magic = 0x10B,
          .sizeOfImage = kImageSize - 0x1000,
          .entries = {codeView},
          .record = rsds},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> image = Image(c.recipe);
        FakeProcess process;
        process.Load(kBase, image);
        const auto record = LoadedCodeViewRecord(process.Reader(), kBase, kImageSize, kStamp);
        if (!c.found) {
            EXPECT_EQ(record, std::nullopt);
            continue;
        }
        ASSERT_TRUE(record.has_value());
        const std::uint32_t size = c.recipe.entries.back().size;
        EXPECT_EQ(*record, std::vector<std::uint8_t>(c.recipe.record.begin(),
                                                     c.recipe.record.begin() + size));
    }
}

TEST(LoadedCodeViewRecord, MemoryThatDoesNotReadGivesNothing) {
    const std::vector<std::uint8_t> rsds = Rsds(0x10, 1);
    const std::vector<std::uint8_t> image = Image(
        {.entries = {{2, static_cast<std::uint32_t>(rsds.size()), kRecordRva}}, .record = rsds});
    // Readable up to, but not into, each part in turn: the headers, the directory, the record.
    for (const std::size_t readable : {std::size_t{0x40}, std::size_t{0x100},
                                       std::size_t{kDirectoryRva}, std::size_t{kRecordRva}}) {
        SCOPED_TRACE(readable);
        FakeProcess process;
        process.Load(kBase,
                     std::vector<std::uint8_t>(
                         image.begin(), image.begin() + static_cast<std::ptrdiff_t>(readable)));
        EXPECT_EQ(LoadedCodeViewRecord(process.Reader(), kBase, kImageSize, kStamp), std::nullopt);
    }
    // An image that claims to be smaller than its headers.
    FakeProcess process;
    process.Load(kBase, image);
    EXPECT_EQ(LoadedCodeViewRecord(process.Reader(), kBase, 0x20, kStamp), std::nullopt);
}

// A dump whose module list names `modules` (base, CodeView record or none), then `tail` bytes
// that nothing points at, so that the file's end need not be 4-byte aligned.
std::vector<std::uint8_t> DumpOf(
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& modules,
    std::size_t tail) {
    DumpBuilder builder(1);
    const Location name = builder.AppendString(u"C:\\Tiv\\module.dll");
    std::vector<Location> records;
    for (const auto& module : modules) {
        records.push_back(module.second.empty() ? Location{} : builder.Append(module.second));
    }
    ByteWriter list;
    list.U32(static_cast<std::uint32_t>(modules.size()));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        list.U64(modules[i].first)
            .U32(kImageSize)
            .U32(0)
            .U32(kStamp)
            .U32(static_cast<std::uint32_t>(name.rva))
            .Zeros(52)
            .Loc(records[i])
            .Loc(Location{})
            .Zeros(16);
    }
    builder.SetStream(0, formats::minidump::kModuleListStream, builder.Append(list));
    builder.Append(std::vector<std::uint8_t>(tail, 0xEE));
    return builder.bytes();
}

using faultkeep::testing::Applied;

formats::PdbId Id(const std::vector<std::uint8_t>& rsds) {
    formats::PdbId id;
    std::copy(rsds.begin() + 4, rsds.begin() + 20, id.guid.begin());
    id.age = static_cast<std::uint32_t>(rsds[20] | rsds[21] << 8 | rsds[22] << 16 | rsds[23] << 24);
    return id;
}

TEST(CodeViewEdits, GiveEachModuleWithoutARecordTheOneItsImageCarries) {
    constexpr std::uint64_t kWithout = 0x140000000;
    constexpr std::uint64_t kWith = 0x180000000;
    constexpr std::uint64_t kUnreadable = 0x1c0000000;
    constexpr std::uint64_t kSecond = 0x200000000;
    const std::vector<std::uint8_t> loaded = Rsds(0x10, 1, "launcher.pdb");  // odd length
    const std::vector<std::uint8_t> second = Rsds(0x40, 3);
    const std::vector<std::uint8_t> dumped = Rsds(0x80, 2);
    FakeProcess process;
    process.Load(kWithout,
                 Image({.entries = {{2, static_cast<std::uint32_t>(loaded.size()), kRecordRva}},
                        .record = loaded}));
    // Its image carries another record than the dump has: the dump's stays.
    process.Load(kWith, Image({.entries = {{2, 25, kRecordRva}}, .record = Rsds(0x90, 9)}));
    process.Load(kSecond,
                 Image({.entries = {{2, static_cast<std::uint32_t>(second.size()), kRecordRva}},
                        .record = second}));

    for (const std::size_t tail : {0, 1, 2, 3}) {
        SCOPED_TRACE(tail);
        const std::vector<std::uint8_t> file =
            DumpOf({{kWithout, {}}, {kWith, dumped}, {kUnreadable, {}}, {kSecond, {}}}, tail);
        const auto before = DecodedDump::Parse(file);
        ASSERT_TRUE(before) << before.error();
        const std::vector<formats::minidump::Edit> edits = CodeViewEdits(*before, process.Reader());
        ASSERT_EQ(edits.size(), 3u);
        EXPECT_EQ(edits[0].offset, file.size()) << "the records first, at the end";

        const std::vector<std::uint8_t> amended = Applied(file, edits);
        for (std::size_t i = 0; i < file.size(); ++i) {
            const bool descriptor = (i >= edits[1].offset && i < edits[1].offset + 8) ||
                                    (i >= edits[2].offset && i < edits[2].offset + 8);
            if (!descriptor) {
                ASSERT_EQ(amended[i], file[i])
                    << "only the descriptors change in what was there, " << i;
            }
        }
        const auto after = formats::minidump::Minidump::Parse(amended);
        ASSERT_TRUE(after) << after.error();
        const auto modules = after->Modules();
        ASSERT_TRUE(modules) << modules.error();
        ASSERT_EQ(modules->size(), 4u);
        for (const auto& [index, rsds] :
             {std::pair{0, loaded}, std::pair{1, dumped}, std::pair{3, second}}) {
            SCOPED_TRACE(index);
            const formats::minidump::Module& module = (*modules)[static_cast<std::size_t>(index)];
            ASSERT_TRUE(module.pdb.has_value());
            EXPECT_EQ(module.pdb->guid, Id(rsds).guid);
            EXPECT_EQ(module.pdb->age, Id(rsds).age);
            EXPECT_EQ(module.codeView.size, rsds.size());
        }
        EXPECT_EQ((*modules)[0].pdb->pdbName, "launcher.pdb");
        EXPECT_EQ((*modules)[0].codeView.rva % 4, 0u);
        EXPECT_EQ((*modules)[3].codeView.rva % 4, 0u);
        EXPECT_EQ((*modules)[2].codeView.size, 0u);
    }
}

TEST(CodeViewEdits, NoneWhenNothingIsMissingOrNothingReads) {
    FakeProcess process;
    process.Load(0x140000000, Image({.entries = {{2, 25, kRecordRva}}, .record = Rsds(0x10, 1)}));
    // The module listed there was unloaded after the dump and another image mapped at its base.
    process.Load(0x1c0000000, Image({.timeDateStamp = kStamp - 1,
                                     .entries = {{2, 25, kRecordRva}},
                                     .record = Rsds(0x20, 1)}));
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"every module has a record", DumpOf({{0x140000000, Rsds(0x10, 1)}}, 0)},
        {"no image reads", DumpOf({{0x180000000, {}}}, 0)},
        {"another image at the module's base", DumpOf({{0x1c0000000, {}}}, 0)},
        {"no modules", DumpOf({}, 0)},
        {"no module list", DumpBuilder(0).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dump = DecodedDump::Parse(c.file);
        ASSERT_TRUE(dump) << dump.error();
        EXPECT_EQ(CodeViewEdits(*dump, process.Reader()), std::vector<formats::minidump::Edit>{});
    }
}

}  // namespace
}  // namespace faultkeep
