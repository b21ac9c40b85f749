// libFuzzer over the reading of a zip archive's central directory and the check of each name it
// finds: arbitrary bytes give names or nothing, never a read outside them.
#include <cstddef>
#include <cstdint>

#include "collector/symbol_archive.h"
#include "collector/zip_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto names = collector::CentralDirectoryNames(formats::Bytes(data, size));
    if (names) {
        for (const std::string& name : *names) (void)collector::IsSafeEntryName(name);
    }
    return 0;
}
