// A PDB's GUID and age from its info and DBI streams' headers.
#include "formats/pdb_identity.h"

#include "formats/msf.h"
#include "formats/pdb_layout.h"

#include <algorithm>

namespace formats::pdb {
namespace {

// A writer makes the table of named streams about as large as its entries, so a capacity beyond a
// few entries for each byte of the whole stream is damage.
bool NamedStreamTableFits(const msf::Streams& streams, std::uint32_t infoSize) {
    const std::optional<std::vector<std::uint8_t>> namesSize =
        streams.Read(kInfoStream, kInfoHeaderSize, 4);
    if (!namesSize) {
        return false;
    }
    const std::uint64_t tableAt = kInfoHeaderSize + 4 + *ReadLe<std::uint32_t>(*namesSize, 0);
    const std::optional<std::vector<std::uint8_t>> table = streams.Read(kInfoStream, tableAt, 8);
    return table && *ReadLe<std::uint32_t>(*table, 4) <= 8 * std::uint64_t{infoSize};
}

}  // namespace

Result<PdbId> ReadIdentity(Bytes pdb) {
    using Failed = Result<PdbId>;
    const Result<msf::Streams> streams = msf::Streams::Read(pdb);
    if (!streams) {
        return Failed::Failure(streams.error());
    }
    const std::optional<std::vector<std::uint8_t>> info =
        streams->Read(kInfoStream, 0, kInfoHeaderSize);
    if (!info) {
        return Failed::Failure("the info stream is missing or shorter than its header");
    }
    if (!NamedStreamTableFits(*streams, *streams->Size(kInfoStream))) {
        return Failed::Failure("the info stream's table of named streams does not fit it");
    }
    PdbId identity;
    std::copy_n(info->begin() + kInfoGuidOffset, identity.guid.size(), identity.guid.begin());
    identity.age = *ReadLe<std::uint32_t>(*info, kInfoAgeOffset);
    const std::optional<std::vector<std::uint8_t>> dbi =
        streams->Read(kDbiStream, 0, kDbiHeaderSize);
    if (dbi && *ReadLe<std::uint32_t>(*dbi, 0) == kDbiSignature) {
        identity.age = *ReadLe<std::uint32_t>(*dbi, kDbiAgeOffset);
    }
    return identity;
}

}  // namespace formats::pdb
