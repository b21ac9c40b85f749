// Which kinds of minidump faultkeep asks dbghelp for, and in what order. Portable, so that the
// order is tested natively against writers that accept what each dbghelp version accepts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace faultkeep {

// MINIDUMP_TYPE flags, with dbghelp's values.
inline constexpr std::uint32_t kMiniDumpNormal = 0x0000;
inline constexpr std::uint32_t kMiniDumpWithUnloadedModules = 0x0020;
inline constexpr std::uint32_t kMiniDumpWithIndirectlyReferencedMemory = 0x0040;
inline constexpr std::uint32_t kMiniDumpWithThreadInfo = 0x1000;

// Every flag Windows XP's own dbghelp (5.1) accepts: data segments, full memory, handle data,
// filter memory and scan memory besides the normal dump. It rejects a type with any other flag.
inline constexpr std::uint32_t kDbghelp51Flags = 0x001F;

// Most to least: dbghelp 6.1 and earlier lack thread information, 5.1 (XP's own) also lacks
// unloaded modules and indirectly referenced memory. A normal dump still holds the threads with
// their stacks, the modules and the exception.
inline constexpr std::array<std::uint32_t, 3> kDumpTypes = {
    kMiniDumpWithUnloadedModules | kMiniDumpWithIndirectlyReferencedMemory |
        kMiniDumpWithThreadInfo,
    kMiniDumpWithUnloadedModules | kMiniDumpWithIndirectlyReferencedMemory,
    kMiniDumpNormal,
};

// Writes a whole dump of `type`; empty when done, else what went wrong.
using DumpAttempt = std::function<std::wstring(std::uint32_t type)>;

struct DumpOutcome {
    bool written = false;
    std::uint32_t type = 0;  // the type written
    std::wstring failure;    // when none was: what went wrong with the last type tried
};

// Tries kDumpTypes in order until `attempt` writes one.
DumpOutcome WriteFirstAccepted(const DumpAttempt& attempt);

}  // namespace faultkeep
