// A PDB's identity from its headers: the GUID of the info stream, the age of the DBI stream where
// there is one, and damage that refuses the file.
#include "formats/pdb_identity.h"

#include "formats/pdb_layout.h"
#include "formats/testing/msf_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace formats::pdb {
namespace {

using testing::ByteVector;
using testing::ByteWriter;

constexpr BuildId kGuid = {0x21, 0x0C, 0x3F, 0x9A, 0xB4, 0xD8, 0x1A, 0x4E,
                           0x8F, 0x21, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

// An info stream of age `age`: its header, the names of its named streams ("/names") and their
// table with the stated `capacity`.
ByteVector InfoStream(std::uint32_t age, std::uint32_t capacity = 1) {
    ByteWriter info;
    info.U32(20000404).U32(0x5E000000).U32(age).Raw({kGuid.begin(), kGuid.end()});
    info.U32(7).Raw({'/', 'n', 'a', 'm', 'e', 's', 0});
    info.U32(1).U32(capacity).U32(1).U32(1).U32(0).U32(0).U32(0).U32(5).U32(0);
    return info.bytes();
}

ByteVector DbiStream(std::uint32_t signature, std::uint32_t age) {
    ByteWriter dbi;
    dbi.U32(signature).U32(19990903).U32(age).Zeros(kDbiHeaderSize - 12);
    return dbi.bytes();
}

std::vector<std::optional<ByteVector>> Pdb(std::optional<ByteVector> info,
                                           std::optional<ByteVector> dbi) {
    return {ByteVector{}, std::move(info), ByteVector{}, std::move(dbi)};
}

TEST(ReadIdentity, TakesTheGuidOfTheInfoStreamAndTheAgeOfTheDbiStream) {
    const struct {
        const char* name;
        std::vector<std::optional<ByteVector>> streams;
        std::uint32_t age;
    } cases[] = {
        {"a DBI stream: its age, as debuggers match it", Pdb(InfoStream(4), DbiStream(~0u, 2)), 2},
        {"a nil DBI stream", Pdb(InfoStream(4), std::nullopt), 4},
        {"no DBI stream at all", {ByteVector{}, InfoStream(4)}, 4},
        {"a DBI stream cut in its header", Pdb(InfoStream(4), ByteVector(40, 0xFF)), 4},
        {"a DBI stream of another signature", Pdb(InfoStream(4), DbiStream(0, 2)), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<PdbId> identity = ReadIdentity(testing::BuildMsf(c.streams));
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ(identity->guid, kGuid);
        EXPECT_EQ(identity->age, c.age);
        EXPECT_EQ(identity->pdbName, "");
    }
}

TEST(ReadIdentity, RefusesADamagedInfoStream) {
    const ByteVector info = InfoStream(4);
    const ByteVector cutInTable(info.begin(), info.begin() + kInfoHeaderSize + 12);
    const struct {
        const char* name;
        ByteVector file;
        std::string error;
    } cases[] = {
        {"no MSF file", ByteVector(600, 0), "not an MSF 7.00 file"},
        {"a nil info stream", testing::BuildMsf(Pdb(std::nullopt, DbiStream(~0u, 2))),
         "the info stream is missing or shorter than its header"},
        {"an info stream cut in its header",
         testing::BuildMsf(Pdb(ByteVector(20, 0), DbiStream(~0u, 2))),
         "the info stream is missing or shorter than its header"},
        {"an info stream cut before its table",
         testing::BuildMsf(Pdb(cutInTable, DbiStream(~0u, 2))),
         "the info stream's table of named streams does not fit it"},
        {"a table of named streams of a billion entries",
         testing::BuildMsf(Pdb(InfoStream(4, 1000000000), DbiStream(~0u, 2))),
         "the info stream's table of named streams does not fit it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<PdbId> identity = ReadIdentity(c.file);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), c.error);
    }
}

}  // namespace
}  // namespace formats::pdb
