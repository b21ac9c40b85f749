// What a dump's records say, in words.
#include "crashreport/dump_text.h"

#include "formats/hex.h"

#include <ctime>
#include <utility>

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

std::string PlatformName(std::uint32_t platformId) {
    using namespace formats::minidump;
    switch (platformId) {
    case kPlatformWin32s:
    case kPlatformWindows9x:
    case kPlatformWindowsNt:
        return "Windows";
    case kPlatformUnix:
        return "Unix";
    case kPlatformMacOs:
        return "macOS";
    case kPlatformIos:
        return "iOS";
    case kPlatformLinux:
        return "Linux";
    case kPlatformSolaris:
        return "Solaris";
    case kPlatformAndroid:
        return "Android";
    case kPlatformPs3:
        return "PS3";
    case kPlatformNaCl:
        return "Native Client";
    case kPlatformFuchsia:
        return "Fuchsia";
    default:
        return "platform " + formats::Hex(platformId);
    }
}

std::string SystemText(const formats::minidump::SystemInfo& system, Architecture architecture) {
    std::string text = PlatformName(system.platformId) + " " + std::to_string(system.majorVersion) +
                       "." + std::to_string(system.minorVersion) + " build " +
                       std::to_string(system.buildNumber);
    if (!system.servicePack.empty()) {
        text += " " + system.servicePack;
    }
    text += architecture == Architecture::kAmd64 ? ", x86-64" : ", x86";
    text += ", " + std::to_string(system.processorCount) + " processor" +
            (system.processorCount == 1 ? "" : "s");
    return text;
}

std::string CpuText(const formats::minidump::SystemInfo& system) {
    namespace minidump = formats::minidump;
    if (system.processorArchitecture != minidump::kArchitectureX86 &&
        system.processorArchitecture != minidump::kArchitectureAmd64) {
        return "";
    }
    unsigned family = system.processorLevel;
    unsigned model = system.processorRevision >> 8;
    unsigned stepping = system.processorRevision & 0xFF;
    if (const std::uint32_t eax = system.cpuVersion; eax != 0) {
        // CPUID's rule: the extended family adds to a base family of 15, and the extended model
        // leads the model of families 6 and 15.
        const unsigned base = eax >> 8 & 0xF;
        family = base == 0xF ? base + (eax >> 20 & 0xFF) : base;
        model = eax >> 4 & 0xF;
        if (base == 0x6 || base == 0xF) {
            model |= (eax >> 16 & 0xF) << 4;
        }
        stepping = eax & 0xF;
    } else if (family == 0) {
        return "";
    }
    // Wine writes AMD64 dumps without the vendor (the union's other form), the level and revision
    // still there.
    return (system.cpuVendor.empty() ? "" : system.cpuVendor + " ") + "family " +
           std::to_string(family) + " model " + std::to_string(model) + " stepping " +
           std::to_string(stepping);
}

std::string StreamName(std::uint32_t type) {
    // winnt.h's MINIDUMP_STREAM_TYPE, from the first this report does not read.
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {8, "ThreadExListStream"},
        {10, "CommentStreamA"},
        {11, "CommentStreamW"},
        {12, "HandleDataStream"},
        {13, "FunctionTableStream"},
        {16, "MemoryInfoListStream"},
        {17, "ThreadInfoListStream"},
        {18, "HandleOperationListStream"},
        {19, "TokenStream"},
        {20, "JavaScriptDataStream"},
        {21, "SystemMemoryInfoStream"},
        {22, "ProcessVmCountersStream"},
        {23, "IptTraceStream"},
    };
    for (const auto& [known, name] : kNames) {
        if (known == type) {
            return name;
        }
    }
    return "";
}

}  // namespace crashreport
