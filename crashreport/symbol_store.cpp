#include "crashreport/symbol_store.h"

#include <cstdio>

namespace crashreport {

std::string DebugFilePath(const std::string& directory, const BuildId& id) {
    const std::string hex = BuildIdText(id);
    return directory + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
}

std::string ImagePath(const std::string& directory, const std::string& fileName,
                      std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    char key[24];
    std::snprintf(key, sizeof key, "%08X%x", timeDateStamp, sizeOfImage);
    return directory + "/" + fileName + "/" + key + "/" + fileName;
}

std::string FileNameOf(const std::string& modulePath) {
    const std::size_t separator = modulePath.find_last_of("\\/");
    return separator == std::string::npos ? modulePath : modulePath.substr(separator + 1);
}

}  // namespace crashreport
