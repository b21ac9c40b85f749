// What a dump's records say, in words: when it was written, the system and processor it was
// written on, a module's version, and the names of its streams.
#pragma once

#include "crashreport/walk/registers.h"
#include "formats/minidump_reader.h"

#include <cstdint>
#include <string>

namespace crashreport {

// "1.0.2.3", the file version of a module's version record; empty when the record holds none.
std::string VersionText(const formats::minidump::FixedFileInfo& version);

// "2026-12-15 11:22:09 UTC", a time stamp in seconds since 1970.
std::string TimeText(std::uint32_t stamp);

// The system a dump's platform id names: "Windows" (NT, and the older ones), "macOS", "Linux" and
// the others that writers of minidumps for other systems use; "platform 0x1234" for any other.
std::string PlatformName(std::uint32_t platformId);

// "Windows 6.1 build 7601 Service Pack 1, x86-64, 2 processors"; another system by its name,
// "macOS 16.2 build 0, x86-64, 8 processors", never as Windows.
std::string SystemText(const formats::minidump::SystemInfo& system, Architecture architecture);

// "GenuineIntel family 6 model 158 stepping 10" from an x86 or AMD64 record: CPUID's family,
// model and stepping when the record holds them beside the vendor, else the processor level (the
// family) and revision (the model and stepping), which Windows derives from the same; without the
// vendor when the record holds none ("family 6 model 85 stepping 4"); empty without either.
std::string CpuText(const formats::minidump::SystemInfo& system);

// The name of a well-known stream type this report does not read ("HandleDataStream"), or empty.
std::string StreamName(std::uint32_t type);

}  // namespace crashreport
