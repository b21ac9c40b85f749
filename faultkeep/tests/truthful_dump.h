// A dump that tells the truth about a crash, built byte by byte, and the crash it tells of: the
// typical dump of formats/testing with a full-sized context for its exception, for the tests of
// the truth check and of the workflow that runs it.
#pragma once

#include <cstdint>
#include <vector>

#include "faultkeep/crash_facts.h"
#include "formats/context_layout.h"
#include "formats/minidump_reader.h"
#include "formats/testing/dump_builder.h"

namespace faultkeep::testing {

using formats::minidump::Location;
using namespace formats::testing;

inline constexpr std::uint64_t kStackPointer = formats::testing::kStackStart + 8;
// The end of the memory the typical dump holds from its stack on, without a gap: as the end of
// the stack's committed region, it makes the dump hold all of the faulting stack.
inline constexpr std::uint64_t kHeldStackEnd = formats::testing::kHeapStart + 16;
inline constexpr std::uint32_t kModuleSize = 0x23000;

// The typical dump with a full-sized context for its exception, one whose stack pointer is
// `stackPointer` for a process with `pointerBytes`-wide pointers; `facts` the crash it shows.
struct TruthfulDump {
    std::vector<std::uint8_t> bytes;
    Location context;
    std::uint64_t exception = 0;  // where the exception stream starts
    std::uint64_t threadList = 0;
    std::uint64_t moduleList = 0;
    CrashFacts facts;
};

inline TruthfulDump Truthful(unsigned pointerBytes) {
    TypicalDump typical = BuildTypicalDump();
    TruthfulDump dump;
    dump.exception = typical.parts["exception"].rva;
    dump.threadList = typical.parts["thread list"].rva;
    dump.moduleList = typical.parts["module list"].rva;
    dump.bytes = std::move(typical.bytes);
    // The sizes of the x86 and the x64 CONTEXT.
    const std::size_t contextSize = pointerBytes == 8 ? 0x4D0 : 0x2CC;
    dump.context = Location{dump.bytes.size(), contextSize};
    dump.bytes.resize(dump.bytes.size() + contextSize, 0xCC);
    const std::uint64_t stackPointerAt =
        dump.context.rva +
        (pointerBytes == 8 ? formats::context::kAmd64Rsp : formats::context::kX86Esp);
    if (pointerBytes == 8) {
        Poke64(dump.bytes, stackPointerAt, kStackPointer);
    } else {
        Poke32(dump.bytes, stackPointerAt, static_cast<std::uint32_t>(kStackPointer));
    }
    // MINIDUMP_EXCEPTION_STREAM's context descriptor.
    Poke32(dump.bytes, dump.exception + 160, static_cast<std::uint32_t>(contextSize));
    Poke32(dump.bytes, dump.exception + 164, static_cast<std::uint32_t>(dump.context.rva));
    dump.facts = CrashFacts{kCrashingThread, kExceptionCode, kExceptionAddress, kStackPointer,
                            kHeldStackEnd,   pointerBytes,   kModuleBase,       kModuleSize};
    return dump;
}

}  // namespace faultkeep::testing
