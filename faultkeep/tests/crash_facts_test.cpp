#include "faultkeep/crash_facts.h"

#include "formats/context_layout.h"
#include "formats/minidump_reader.h"
#include "formats/testing/dump_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace faultkeep {
namespace {

using formats::minidump::Location;
using namespace formats::testing;

TEST(IsTheCrashedProcess, RefusesALaterProcessOnlyWhenTheCrashingThreadIsNotOneOfItsOwn) {
    constexpr std::uint64_t kTool = 133'000'000'000'000'000;  // 100 ns units since 1601
    const struct {
        const char* name;
        std::uint64_t processStarted;
        bool hasCrashingThread;
        bool crashed;
    } cases[] = {
        {"started before the tool", kTool - 1, false, true},
        {"started with the tool", kTool, false, true},
        {"started later, with the thread: the clock went back", kTool + 1, true, true},
        {"started later, without the thread: the id was reused", kTool + 1, false, false},
        {"started long after, without the thread", kTool + 36'000'000'000, false, false},
        {"started before, with the thread", kTool - 1, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsTheCrashedProcess(c.processStarted, kTool, c.hasCrashingThread), c.crashed)
            << c.name;
    }
}

constexpr std::uint64_t kStackPointer = kStackStart + 8;
constexpr std::uint32_t kModuleSize = 0x23000;

// The typical dump with a full-sized context for its exception, one whose stack pointer is
// `stackPointer` for a process with `pointerBytes`-wide pointers; `facts` the crash it shows.
struct TruthfulDump {
    std::vector<std::uint8_t> bytes;
    Location context;
    std::uint64_t exception = 0;     // where the exception stream starts
    std::uint64_t threadList = 0;
    std::uint64_t moduleList = 0;
    CrashFacts facts;
};

TruthfulDump Truthful(unsigned pointerBytes) {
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
                            true, pointerBytes, kModuleBase, kModuleSize};
    return dump;
}

// Poking the context's stack pointer of an x64 dump.
void PokeStackPointer(TruthfulDump& dump, std::uint64_t value) {
    Poke64(dump.bytes, dump.context.rva + formats::context::kAmd64Rsp, value);
}

TEST(CheckTrue, PassesADumpThatShowsTheCrashAndNamesWhatEachLyingOneGetsWrong) {
    const struct {
        const char* name;
        std::function<void(TruthfulDump&)> lie;
        std::string found;  // the start of the message; empty: the dump tells the truth
    } cases[] = {
        {"the truth", [](TruthfulDump&) {}, ""},
        {"wrong code",
         [](TruthfulDump& d) { Poke32(d.bytes, d.exception + 8, 0x7BC0C49C); },
         "the exception's code is 0x7bc0c49c, the process's 0xc0000005"},
        {"wrong address",
         [](TruthfulDump& d) { Poke64(d.bytes, d.exception + 24, 0x43E); },
         "the exception's address is 0x43e, the process's 0x7ff612341000"},
        {"another stack pointer",
         [](TruthfulDump& d) { PokeStackPointer(d, 0); },
         "the exception's stack pointer is 0x0, the process's 0x5008"},
        {"a context too short for a stack pointer",
         [](TruthfulDump& d) { Poke32(d.bytes, d.exception + 160, 0x98); },
         "the exception's context holds no stack pointer"},
        {"missing stack",
         [](TruthfulDump& d) {
             PokeStackPointer(d, 0x7000);
             d.facts.stackPointer = 0x7000;
         },
         "the dump lacks the stack at the exception's stack pointer 0x7000"},
        {"a stack pointer where the process has no memory either",
         [](TruthfulDump& d) {
             PokeStackPointer(d, 0x7000);
             d.facts.stackPointer = 0x7000;
             d.facts.stackPointerMapped = false;
         },
         ""},
        {"missing crashing thread",
         [](TruthfulDump& d) { Poke32(d.bytes, d.threadList + 4 + 48, 0x1a2d); },
         "the thread list lacks the crashing thread 0x1a2c"},
        {"missing program",
         [](TruthfulDump& d) { Poke64(d.bytes, d.moduleList + 4, 0x10000000); },
         "the module list lacks the crashed program at 0x7ff612340000"},
        {"the program at its base with another size",
         [](TruthfulDump& d) { Poke32(d.bytes, d.moduleList + 12, kModuleSize + 0x1000); },
         "the module list lacks the crashed program at 0x7ff612340000"},
        {"no module list",
         [](TruthfulDump& d) { Poke32(d.bytes, DirectoryEntry(kModuleSlot), 0); },
         "no module list"},
        {"no thread list",
         [](TruthfulDump& d) { Poke32(d.bytes, DirectoryEntry(kThreadSlot), 0); },
         "no thread list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TruthfulDump dump = Truthful(8);
        c.lie(dump);
        const auto parsed = formats::minidump::Minidump::Parse(dump.bytes);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(formats::minidump::CheckWhole(*parsed, kCrashingThread).error(), "")
            << "a whole dump";
        const std::string found = CheckTrue(*parsed, dump.facts).error();
        if (c.found.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_EQ(found.substr(0, c.found.size()), c.found) << found;
        }
    }
}

TEST(CheckTrue, ReadsTheStackPointerWhereEachPointerWidthsContextHasIt) {
    for (const unsigned pointerBytes : {4u, 8u}) {
        SCOPED_TRACE(pointerBytes);
        const TruthfulDump dump = Truthful(pointerBytes);
        const auto parsed = formats::minidump::Minidump::Parse(dump.bytes);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(CheckTrue(*parsed, dump.facts).error(), "");
        CrashFacts other = dump.facts;
        other.pointerBytes = pointerBytes == 8 ? 4 : 8;
        EXPECT_FALSE(CheckTrue(*parsed, other)) << "the other width's offset";
    }
}
}  // namespace
}  // namespace faultkeep
