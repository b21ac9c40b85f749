// What a dump's records say, in words.
#include "crashreport/dump_text.h"

#include <ctime>

namespace crashreport {

std::string VersionText(const formats::minidump::FixedFileInfo& version) {
    if (version.signature != 0xFEEF04BD) {
        return "";
    }
    return std::to_string(version.fileVersionHigh >> 16) + "." +
           std::to_string(version.fileVersionHigh & 0xFFFF) + "." +
           std::to_string(version.fileVersionLow >> 16) + "." +
           std::to_string(version.fileVersionLow & 0xFFFF);
}

std::string TimeText(std::uint32_t stamp) {
    const std::time_t time = stamp;
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string SystemText(const formats::minidump::SystemInfo& system, Architecture architecture) {
    std::string text = "Windows " + std::to_string(system.majorVersion) + "." +
                       std::to_string(system.minorVersion) + " build " +
                       std::to_string(system.buildNumber);
    if (!system.servicePack.empty()) {
        text += " " + system.servicePack;
    }
    text += architecture == Architecture::kAmd64 ? ", x86-64" : ", x86";
    text += ", " + std::to_string(system.processorCount) + " processor" +
            (system.processorCount == 1 ? "" : "s");
    return text;
}

}  // namespace crashreport
