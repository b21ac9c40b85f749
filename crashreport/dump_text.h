// What a dump's records say, in words: when it was written, the system it was written on, and a
// module's version.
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

// "Windows 6.1 build 7601 Service Pack 1, x86-64, 2 processors".
std::string SystemText(const formats::minidump::SystemInfo& system, Architecture architecture);

}  // namespace crashreport
