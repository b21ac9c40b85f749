// Which kinds of minidump faultkeep asks dbghelp for, and in what order. Portable, so that the
// order is tested natively against writers that accept what each dbghelp version accepts.
#pragma once

#include "faultkeep/error.h"

#include <array>
#include <cstdint>
#include <functional>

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

// Writes a whole dump of `type`, or fails saying what went wrong.
using DumpAttempt = std::function<Expected<void>(std::uint32_t type)>;

// Tries kDumpTypes in order until `attempt` writes one: the type written, or the failure of the
// last type tried.
Expected<std::uint32_t> WriteFirstAccepted(const DumpAttempt& attempt);

}  // namespace faultkeep
