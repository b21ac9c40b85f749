#include "formats/build_id.h"

#include "formats/pe_layout.h"

#include <algorithm>
#include <cstdio>

namespace formats {
namespace {

// The GUID's bytes in text order: Data1, Data2 and Data3 most significant byte first, then Data4.
constexpr std::size_t kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

std::string GuidText(const BuildId& id, const char* digitFormat) {
    std::string text;
    for (const std::size_t at : kTextOrder) {
        char digits[3];
        std::snprintf(digits, sizeof digits, digitFormat, static_cast<unsigned>(id[at]));
        text += digits;
    }
    return text;
}

}  // namespace

std::optional<PdbId> ParseRsds(Bytes record) {
    if (record.size() < pe::kRsdsHeaderSize ||
        ReadLe<std::uint32_t>(record, pe::kRsdsSignatureOffset) != pe::kRsdsSignature) {
        return std::nullopt;
    }
    PdbId id;
    std::copy_n(record.begin() + pe::kRsdsGuidOffset, id.guid.size(), id.guid.begin());
    id.age = *ReadLe<std::uint32_t>(record, pe::kRsdsAgeOffset);
    const Bytes name = record.subspan(pe::kRsdsHeaderSize);
    id.pdbName.assign(name.begin(), std::find(name.begin(), name.end(), 0));
    return id;
}

std::string BuildIdText(const BuildId& id) { return GuidText(id, "%02x"); }

std::string SymbolStoreId(const PdbId& id) {
    char age[16];
    std::snprintf(age, sizeof age, "%X", static_cast<unsigned>(id.age));
    return GuidText(id.guid, "%02X") + age;
}

std::string ImageStoreId(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    char key[24];
    std::snprintf(key, sizeof key, "%08X%x", static_cast<unsigned>(timeDateStamp),
                  static_cast<unsigned>(sizeOfImage));
    return key;
}

}  // namespace formats
