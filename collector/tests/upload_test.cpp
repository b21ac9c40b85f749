// An upload's parts gathered within bounds, and the check that the dump is a minidump.
#include "collector/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "formats/testing/byte_writer.h"
#include "formats/testing/dump_builder.h"

namespace collector {
namespace {

using formats::testing::BuildTypicalDump;

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A builder whose dump goes to `into`.
UploadBuilder Builder(std::string& into, const UploadLimits& limits = {}) {
    return UploadBuilder(limits, [&into](std::span<const std::uint8_t> bytes) {
        into.append(bytes.begin(), bytes.end());
        return std::optional<WriteFailure>();
    });
}

TEST(Upload, KeepsTheDumpAndEveryOtherFieldInOrder) {
    std::string kept;
    UploadBuilder builder = Builder(kept);
    const std::string dump = Text(BuildTypicalDump().bytes);
    ASSERT_TRUE(builder.BeginPart("prod") && builder.Add("Tiv"));
    ASSERT_TRUE(builder.BeginPart(kDumpField) && builder.Add(dump.substr(0, 10)) &&
                builder.Add(dump.substr(10)));
    ASSERT_TRUE(builder.BeginPart("ver") && builder.Add("1.0.") && builder.Add("0"));
    Upload upload;
    ASSERT_EQ(builder.Finish(upload), std::nullopt);
    EXPECT_EQ(kept, dump);
    ASSERT_EQ(upload.fields.size(), 2u);
    EXPECT_EQ(upload.fields[0].name, "prod");
    EXPECT_EQ(upload.fields[1].value, "1.0.0");
}

TEST(Upload, EachBoundRefusesTheUploadAsTooLarge) {
    const UploadLimits limits{100, 20, 2};
    struct Case {
        const char* what;
        std::function<bool(UploadBuilder&)> feed;
    };
    const Case cases[] = {
        {"a dump over its bound",
         [](UploadBuilder& b) {
             return b.BeginPart(kDumpField) && b.Add(std::string(60, 'M')) &&
                    b.Add(std::string(41, 'M'));
         }},
        {"fields over their bytes",
         [](UploadBuilder& b) { return b.BeginPart("a") && b.Add(std::string(20, 'x')); }},
        {"too many fields",
         [](UploadBuilder& b) { return b.BeginPart("a") && b.BeginPart("b") && b.BeginPart("c"); }},
    };
    for (const Case& c : cases) {
        std::string kept;
        UploadBuilder builder = Builder(kept, limits);
        EXPECT_FALSE(c.feed(builder)) << c.what;
        EXPECT_EQ(builder.problem(), UploadProblem::kTooLarge) << c.what;
        Upload upload;
        EXPECT_EQ(builder.Finish(upload), UploadProblem::kTooLarge) << c.what;
    }
}

TEST(Upload, NeedsExactlyOneDumpAndStopsAtTheFirstFailureToKeepIt) {
    const std::string dump = Text(BuildTypicalDump().bytes);
    auto finish = [](const std::vector<std::string>& dumps) {
        std::string kept;
        UploadBuilder builder = Builder(kept);
        for (const std::string& bytes : dumps) {
            EXPECT_TRUE(builder.BeginPart(kDumpField) && builder.Add(bytes));
        }
        Upload upload;
        return builder.Finish(upload);
    };
    EXPECT_EQ(finish({}), UploadProblem::kNoDump);
    EXPECT_EQ(finish({dump, dump}), UploadProblem::kNoDump);
    EXPECT_EQ(finish({dump}), std::nullopt);

    int writes = 0;
    UploadBuilder full(UploadLimits{}, [&](std::span<const std::uint8_t>) {
        ++writes;
        return std::optional<WriteFailure>(WriteFailure{ENOSPC, "full"});
    });
    EXPECT_TRUE(full.BeginPart(kDumpField));
    EXPECT_FALSE(full.Add("MDMP"));
    EXPECT_FALSE(full.Add("more"));
    EXPECT_EQ(full.problem(), UploadProblem::kNotKept);
    EXPECT_TRUE(full.failure()->NoRoom());
    EXPECT_EQ(writes, 1);
}

TEST(Upload, AMinidumpsHeaderDirectoryAndStreamsMustLieInsideIt) {
    const auto typical = BuildTypicalDump();
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        bool readable;
    };
    const Case cases[] = {
        {"typical", [](auto&) {}, true},
        {"wrong signature", [](auto& b) { b[0] = 'X'; }, false},
        {"cut inside the header", [](auto& b) { b.resize(16); }, false},
        {"directory past the end",
         [](auto& b) { formats::testing::Poke32(b, 12, static_cast<std::uint32_t>(b.size())); },
         false},
        {"a stream past the end",
         [](auto& b) {
             formats::testing::Poke32(b, formats::testing::DirectoryEntry(0) + 4, 0x7fffffff);
         },
         false},
        {"empty", [](auto& b) { b.clear(); }, false},
    };
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("collector-upload-" + std::to_string(::getpid()) + ".dmp"))
                                 .string();
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = typical.bytes;
        c.damage(bytes);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(!MinidumpFileProblem(path), c.readable) << c.what;
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(MinidumpFileProblem(path));  // no file at all
}

}  // namespace
}  // namespace collector
