#include "formats/minidump_reader.h"

#include "formats/minidump_layout.h"
#include "formats/testing/dump_builder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace formats::minidump {
namespace {

using namespace formats::testing;

// What is wrong with `bytes` as a dump of a crash of `thread`, from Parse or CheckWhole; empty
// when the dump is whole.
std::string Damage(const std::vector<std::uint8_t>& bytes, std::uint32_t thread = kCrashingThread) {
    const Result<Minidump> dump = Minidump::Parse(bytes);
    return dump ? CheckWhole(*dump, thread).error() : dump.error();
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

TEST(Minidump, ReadsEveryStreamOfATypicalDump) {
    const TypicalDump typical = BuildTypicalDump();
    const Result<Minidump> dump = Minidump::Parse(typical.bytes);
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_EQ(dump->header().signature, kSignature);
    EXPECT_EQ(dump->header().version, 0xA793u);
    EXPECT_EQ(dump->header().streamCount, kSlotCount);
    EXPECT_EQ(dump->header().flags, 1u);
    ASSERT_EQ(dump->streams().size(), kSlotCount);
    ASSERT_NE(dump->Find(kModuleListStream), nullptr);
    EXPECT_EQ(dump->Find(kModuleListStream)->location, typical.parts.at("module list"));
    EXPECT_EQ(dump->Find(12), nullptr);

    const Result<ExceptionInfo> exception = dump->Exception();
    ASSERT_TRUE(exception) << exception.error();
    EXPECT_EQ(exception->threadId, kCrashingThread);
    EXPECT_EQ(exception->code, kExceptionCode);
    EXPECT_EQ(exception->address, kExceptionAddress);
    EXPECT_EQ(exception->parameterCount, 2u);
    EXPECT_EQ(exception->parameters[0], 1u);
    EXPECT_EQ(exception->parameters[1], 0xdeadu);
    EXPECT_EQ(exception->context, typical.parts.at("exception context"));
    const Result<std::span<const std::uint8_t>> context = dump->Bytes(exception->context);
    ASSERT_TRUE(context);
    EXPECT_EQ((*context)[0], 0x10);

    const Result<SystemInfo> system = dump->System();
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(system->processorArchitecture, kArchitectureAmd64);
    EXPECT_EQ(system->processorCount, 2u);
    EXPECT_EQ(system->majorVersion, 10u);
    EXPECT_EQ(system->buildNumber, 19045u);
    EXPECT_EQ(system->servicePack, "Service Pack 3");
    EXPECT_EQ(system->suiteMask, 0x100u);

    const Result<std::vector<Module>> modules = dump->Modules();
    ASSERT_TRUE(modules) << modules.error();
    ASSERT_EQ(modules->size(), 1u);
    const Module& module = modules->front();
    EXPECT_EQ(module.base, kModuleBase);
    EXPECT_EQ(module.size, 0x23000u);
    EXPECT_EQ(module.timeDateStamp, 0x5F5E1000u);
    EXPECT_EQ(module.name, "C:\\Tiv\\dr\xC3\xA4vencore\xF0\x9F\x98\x80.dll");
    EXPECT_EQ(module.version.signature, 0xFEEF04BDu);
    EXPECT_EQ(module.version.fileVersionHigh, 0x00010002u);
    EXPECT_EQ(module.version.fileVersionLow, 0x00030004u);
    EXPECT_EQ(module.version.fileDateLow, 0u);
    EXPECT_EQ(module.codeView, typical.parts.at("codeview"));
    ASSERT_TRUE(module.pdb.has_value());
    EXPECT_EQ(module.pdb->age, 2u);
    EXPECT_EQ(module.pdb->pdbName, "drav.pdb");
    EXPECT_EQ(SymbolStoreId(*module.pdb), "9A3F0C21B4D84E1A8F21C3D4E5F607182");

    const Result<std::vector<Thread>> threads = dump->Threads();
    ASSERT_TRUE(threads) << threads.error();
    ASSERT_EQ(threads->size(), 2u);
    EXPECT_EQ((*threads)[0].id, kOtherThread);
    EXPECT_EQ((*threads)[0].stack.size, 0u);
    EXPECT_EQ((*threads)[0].context, typical.parts.at("thread 0 context"));
    EXPECT_EQ((*threads)[1].id, kCrashingThread);
    EXPECT_EQ((*threads)[1].stackStart, kStackStart);
    EXPECT_EQ((*threads)[1].stack, typical.parts.at("stack bytes"));

    const Result<std::vector<UnloadedModule>> unloaded = dump->UnloadedModules();
    ASSERT_TRUE(unloaded) << unloaded.error();
    ASSERT_EQ(unloaded->size(), 1u);
    EXPECT_EQ(unloaded->front().base, 0x10000000u);
    EXPECT_EQ(unloaded->front().name, "C:\\old.dll");

    const Result<std::vector<MemoryRange>>& memory = dump->Memory();
    ASSERT_TRUE(memory) << memory.error();
    ASSERT_EQ(memory->size(), 3u);
    EXPECT_EQ((*memory)[0].start, kStackStart);
    EXPECT_EQ((*memory)[1].start, kHeapStart);
    EXPECT_EQ((*memory)[2].start, kFarStart);
    EXPECT_EQ((*memory)[2].bytes.rva, typical.parts.at("memory64 bytes").rva + 16);

    EXPECT_EQ(CheckWhole(*dump, kCrashingThread).error(), "");
}

TEST(ReadMemory, GivesCapturedBytesAcrossAdjoiningRangesAndNothingElse) {
    const Result<Minidump> dump = Minidump::Parse(BuildTypicalDump().bytes);
    ASSERT_TRUE(dump) << dump.error();
    struct Case {
        const char* label;
        std::uint64_t address;
        std::size_t size;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    const Case cases[] = {
        {"stack start", kStackStart, 4, {{0xA0, 0xA1, 0xA2, 0xA3}}},
        {"stack into the adjoining range", kStackStart + 30, 4, {{0xBE, 0xBF, 0xC0, 0xC1}}},
        {"range of the 64-bit list after another", kFarStart, 8,
         {{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}}},
        {"nothing", 0x1234, 0, {{}}},
        {"runs past a range", kHeapStart + 14, 4, std::nullopt},
        {"runs past the last range", kFarStart + 4, 8, std::nullopt},
        {"before every range", kStackStart - 1, 2, std::nullopt},
        {"wraps the address space", ~std::uint64_t{0}, 2, std::nullopt},
        // A size taken from a damaged record: refused without first reserving that much.
        {"far more than the file holds", kStackStart, SIZE_MAX, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dump->ReadMemory(c.address, c.size), c.expected) << c.label;
    }
}

TEST(Minidump, ListsWithTheCountPaddedTo8BytesReadTheSame) {
    DumpBuilder builder(3);
    const Location context = builder.Append(ByteWriter().Zeros(16));
    builder.SetStream(0, kExceptionStream,
                      builder.Append(ByteWriter()
                                         .U32(kCrashingThread)
                                         .Zeros(4 + 152)
                                         .Loc(context)));
    builder.SetStream(1, kThreadListStream,
                      builder.Append(ByteWriter()
                                         .U32(1)
                                         .U32(0)  // padding
                                         .U32(kCrashingThread)
                                         .Zeros(28)
                                         .Loc(Location{})
                                         .Loc(context)));
    const Location memory = builder.Append(ByteWriter().U32(0x11223344));
    builder.SetStream(2, kMemoryListStream,
                      builder.Append(ByteWriter().U32(1).U32(0).U64(0x4000).Loc(memory)));
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_EQ(CheckWhole(*dump, kCrashingThread).error(), "");
    ASSERT_TRUE(dump->Threads());
    EXPECT_EQ(dump->Threads()->at(0).id, kCrashingThread);
    EXPECT_EQ(dump->ReadMemory(0x4000, 4), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

// A writer that amends a module record (faultkeep adds CodeView records) finds it from here.
TEST(Minidump, EachModuleSaysWhereItsRecordLies) {
    const TypicalDump typical = BuildTypicalDump();
    const Result<Minidump> dump = Minidump::Parse(typical.bytes);
    ASSERT_TRUE(dump) << dump.error();
    const Location list = typical.parts.at("module list");
    EXPECT_EQ(dump->Modules()->at(0).record, (Location{list.rva + 4, 108}));

    for (const std::uint32_t padding : {0u, 4u}) {
        SCOPED_TRACE(padding);
        DumpBuilder builder(1);
        const Location name = builder.AppendString(u"a.dll");
        const Location at = builder.AppendModuleList({0x10000, 0x20000}, name, padding);
        builder.SetStream(0, kModuleListStream, at);
        const Result<Minidump> padded = Minidump::Parse(builder.bytes());
        ASSERT_TRUE(padded) << padded.error();
        const Result<std::vector<Module>> read = padded->Modules();
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->size(), 2u);
        EXPECT_EQ(read->at(0).record, (Location{at.rva + 4 + padding, 108}));
        EXPECT_EQ(read->at(1).record, (Location{at.rva + 4 + padding + 108, 108}));
        EXPECT_EQ(read->at(1).base, 0x20000u);
    }
}

TEST(Minidump, StreamsADumpLacksAreNamedAndNoMemoryIsNoError) {
    DumpBuilder builder(1);
    const Location context = builder.Append(ByteWriter().Zeros(16));
    builder.SetStream(0, kExceptionStream,
                      builder.Append(ByteWriter().U32(7).Zeros(4 + 152).Loc(context)));
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_EQ(CheckWhole(*dump, 7).error(), "");
    EXPECT_EQ(dump->Modules().error(), "no module list stream");
    EXPECT_EQ(dump->Threads().error(), "no thread list stream");
    EXPECT_EQ(dump->System().error(), "no system information stream");
    EXPECT_EQ(dump->UnloadedModules().error(), "no unloaded module list stream");
    ASSERT_TRUE(dump->Memory());
    EXPECT_TRUE(dump->Memory()->empty());
    EXPECT_EQ(dump->ReadMemory(0, 1), std::nullopt);
}

// A dump of two streams, one of each type given; the first holds `first`, the second `second`.
std::vector<std::uint8_t> TwoStreams(std::uint32_t firstType, const ByteVector& first,
                                     std::uint32_t secondType, const ByteVector& second) {
    DumpBuilder builder(2);
    builder.SetStream(0, firstType, builder.Append(first));
    builder.SetStream(1, secondType, builder.Append(second));
    return builder.bytes();
}

TEST(ThreadNames, ReadsEachThreadsNameFromItsSixtyFourBitOffset) {
    DumpBuilder builder(1);
    const Location main = builder.AppendString(u"main");
    const Location worker = builder.AppendString(u"w\u00f6rker");
    const Location list =
        builder.Append(ByteWriter().U32(2).U32(0x10).U64(main.rva).U32(0x20).U64(worker.rva));
    builder.SetStream(0, kThreadNamesStream, list);
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();
    const Result<std::vector<ThreadName>> names = dump->ThreadNames();
    ASSERT_TRUE(names) << names.error();
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].threadId, 0x10u);
    EXPECT_EQ((*names)[0].name, "main");
    EXPECT_EQ((*names)[1].threadId, 0x20u);
    EXPECT_EQ((*names)[1].name, "w\xC3\xB6rker");
    EXPECT_EQ(CheckReadable(*dump).error(), "");

    struct Case {
        ByteVector list;
        std::string error;
    };
    const Case cases[] = {
        // An offset above 4 GiB, which only the 64-bit field can say.
        {ByteWriter().U32(1).U32(0x10).U64(0x100000000 + main.rva),
         "thread names: thread name 0's length at " + Hex(0x100000000 + main.rva) +
             " (4 bytes) runs past the end of the "},
        {ByteWriter().U32(2).U32(0x10).U64(main.rva),
         "thread names: 2 entries need 28 bytes, the stream has 16"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = builder.bytes();
        const Location damaged{bytes.size(), c.list.size()};
        bytes.insert(bytes.end(), c.list.begin(), c.list.end());
        Poke32(bytes, DirectoryEntry(0) + 4, static_cast<std::uint32_t>(damaged.size));
        Poke32(bytes, DirectoryEntry(0) + 8, static_cast<std::uint32_t>(damaged.rva));
        const Result<Minidump> read = Minidump::Parse(bytes);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->ThreadNames().error().rfind(c.error, 0), 0u) << read->ThreadNames().error();
        EXPECT_EQ(CheckReadable(*read).error(), read->ThreadNames().error());
    }
}

TEST(Misc, GivesTheProcessIdAndTimesAsTheFlagsSay) {
    struct Case {
        std::uint32_t flags;
        std::uint32_t sizeOfInfo;  // later versions are longer; their first fields are the same
        std::optional<std::uint32_t> processId;
        bool times;
    };
    const Case cases[] = {
        {0, 24, std::nullopt, false},
        {layout::kMiscFlagProcessId, 24, 0x1234, false},
        {layout::kMiscFlagProcessTimes, 44, std::nullopt, true},
        {layout::kMiscFlagProcessId | layout::kMiscFlagProcessTimes | 4, 1364, 0x1234, true},
    };
    for (const Case& c : cases) {
        ByteWriter record;
        record.U32(c.sizeOfInfo).U32(c.flags).U32(0x1234).U32(1600000000).U32(7).U32(3);
        record.Zeros(c.sizeOfInfo - 24);
        const std::vector<std::uint8_t> bytes =
            TwoStreams(kMiscInfoStream, record, 0, ByteWriter());
        const Result<Minidump> dump = Minidump::Parse(bytes);
        ASSERT_TRUE(dump) << dump.error();
        const Result<MiscInfo> misc = dump->Misc();
        ASSERT_TRUE(misc) << misc.error();
        EXPECT_EQ(misc->flags, c.flags);
        EXPECT_EQ(misc->processId, c.processId);
        ASSERT_EQ(misc->times.has_value(), c.times) << c.flags;
        if (c.times) {
            EXPECT_EQ(misc->times->created, 1600000000u);
            EXPECT_EQ(misc->times->user, 7u);
            EXPECT_EQ(misc->times->kernel, 3u);
        }
    }
    const Result<Minidump> cut =
        Minidump::Parse(TwoStreams(kMiscInfoStream, ByteWriter().U32(20).Zeros(16), 0, {}));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->Misc().error(), "misc information: 20 bytes, fewer than its 24");
    EXPECT_EQ(CheckReadable(*cut).error(), "misc information: 20 bytes, fewer than its 24");
}

TEST(System, GivesTheCpuVendorAndVersionOfAnX86OrAmd64RecordWhenItIsText) {
    struct Case {
        std::uint16_t architecture;
        std::string vendor;
        const char* read;
        std::uint32_t version;  // CPUID leaf 1's eax, as read
    };
    const Case cases[] = {
        {kArchitectureAmd64, "GenuineIntel", "GenuineIntel", 0x906EA},
        {kArchitectureX86, "AuthenticAMD", "AuthenticAMD", 0x906EA},
        {kArchitectureAmd64, std::string(12, '\0'), "", 0},  // the union's other form
        {12, "GenuineIntel", "", 0},  // ARM64's record holds other things there
    };
    for (const Case& c : cases) {
        ByteWriter record;
        record.U16(c.architecture)
            .Zeros(30)
            .Raw({c.vendor.begin(), c.vendor.end()})
            .U32(0x906EA)
            .Zeros(8);
        const Result<Minidump> dump = Minidump::Parse(TwoStreams(kSystemInfoStream, record, 0, {}));
        ASSERT_TRUE(dump) << dump.error();
        ASSERT_TRUE(dump->System()) << dump->System().error();
        EXPECT_EQ(dump->System()->cpuVersion, c.version) << c.vendor;
        EXPECT_EQ(dump->System()->cpuVendor, c.read);
    }
}

TEST(CheckReadable, TakesADumpWithoutAnExceptionThatCheckWholeRefuses) {
    std::vector<std::uint8_t> bytes = BuildTypicalDump().bytes;
    Poke32(bytes, DirectoryEntry(kExceptionSlot), 0);  // an unused stream in its place
    const Result<Minidump> dump = Minidump::Parse(bytes);
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_EQ(CheckReadable(*dump).error(), "");
    EXPECT_EQ(CheckWhole(*dump, kCrashingThread).error(), "no exception stream");

    // Where it has one, the exception stream is read like the others, whatever thread it names.
    const Result<Minidump> crash = Minidump::Parse(BuildTypicalDump().bytes);
    ASSERT_TRUE(crash) << crash.error();
    EXPECT_EQ(CheckReadable(*crash).error(), "");
    std::vector<std::uint8_t> damaged = BuildTypicalDump().bytes;
    Poke32(damaged, DirectoryEntry(kExceptionSlot) + 4, 100);
    const Result<Minidump> cut = Minidump::Parse(damaged);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(CheckReadable(*cut).error(), "exception stream: 100 bytes, fewer than its 168");
}

TEST(CheckWhole, EveryCutShortOfTheWholeDumpFails) {
    const std::vector<std::uint8_t> whole = BuildTypicalDump().bytes;
    ASSERT_EQ(Damage(whole), "");
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + size);
        EXPECT_NE(Damage(cut), "") << "cut to " << size << " of " << whole.size() << " bytes";
    }
}

TEST(CheckWhole, ACutNamesTheFirstPartItLeavesShort) {
    const TypicalDump typical = BuildTypicalDump();
    struct Case {
        const char* part;  // the dump is cut one byte before this part's end
        std::string expected;
    };
    const Case cases[] = {
        {"header", "the header at 0x0 (32 bytes) runs past the end"},
        {"directory", "the stream directory of 7 entries at 0x20 (84 bytes) runs past the end"},
        {"service pack", "stream 0 (type 7) at "},
        {"system info", "stream 0 (type 7) at "},
        {"exception context", "stream 1 (type 6) at "},
        {"exception", "stream 1 (type 6) at "},
        {"thread list", "stream 2 (type 3) at "},
        {"module name", "stream 3 (type 4) at "},
        {"codeview", "stream 3 (type 4) at "},
        {"unloaded list", "stream 4 (type 14) at "},
        {"memory list", "stream 5 (type 5) at "},
        {"memory64 list", "stream 6 (type 9) at "},
        {"stack bytes", "thread list: thread 1's stack at "},
        {"memory64 bytes", "64-bit memory list: range 1's bytes at "},
    };
    for (const Case& c : cases) {
        const Location part = typical.parts.at(c.part);
        const std::vector<std::uint8_t> cut(typical.bytes.begin(),
                                            typical.bytes.begin() + part.rva + part.size - 1);
        const std::string damage = Damage(cut);
        EXPECT_EQ(damage.substr(0, c.expected.size()), c.expected) << c.part << ": " << damage;
        EXPECT_NE(
            damage.find("runs past the end of the " + std::to_string(cut.size()) + "-byte file"),
            std::string::npos)
            << c.part << ": " << damage;
    }
}

TEST(CheckWhole, EachDamageIsFoundAndSaidInOneLine) {
    const TypicalDump typical = BuildTypicalDump();
    const std::uint64_t size = typical.bytes.size();
    const auto rvaOf = [&](const char* part) { return typical.parts.at(part).rva; };
    const auto slotRva = [](std::uint32_t slot) { return DirectoryEntry(slot) + 8; };
    const auto slotSize = [](std::uint32_t slot) { return DirectoryEntry(slot) + 4; };
    const std::uint64_t module = rvaOf("module list") + 4;
    const std::uint64_t thread0 = rvaOf("thread list") + 4;
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        std::string expected;  // the start of the message, or a part of it after "..."
    };
    const auto poke32 = [](std::uint64_t at, std::uint64_t value) {
        return [=](Bytes& bytes) { Poke32(bytes, at, static_cast<std::uint32_t>(value)); };
    };
    const auto poke64 = [](std::uint64_t at, std::uint64_t value) {
        return [=](Bytes& bytes) { Poke64(bytes, at, value); };
    };
    const Case cases[] = {
        {"bad signature", poke32(0, 0x584D444D), "the file does not start with \"MDMP\""},
        {"zero streams", poke32(8, 0), "no exception stream"},
        {"directory past the end", poke32(12, size - 12),
         "the stream directory of 7 entries at "},
        {"directory count wraps 32 bits when multiplied", poke32(8, 0x15555556),
         "the stream directory of 357913942 entries at 0x20 (4294967304 bytes) runs past"},
        {"stream at the end", poke32(slotRva(kExceptionSlot), size),
         "stream 1 (type 6) at " + Hex(size) + " (168 bytes) runs past the end"},
        {"stream of 4 GiB", poke32(slotSize(kModuleSlot), 0xFFFFFFFF),
         "stream 3 (type 4) at "},
        {"stream whose end wraps 32 bits", [&](Bytes& bytes) {
             Poke32(bytes, slotRva(kThreadSlot), 0xFFFFFFF0);
             Poke32(bytes, slotSize(kThreadSlot), 0x20);
         }, "stream 2 (type 3) at 0xfffffff0 (32 bytes) runs past the end"},
        {"empty stream past the end", [&](Bytes& bytes) {
             Poke32(bytes, slotRva(kUnloadedSlot), static_cast<std::uint32_t>(size + 1));
             Poke32(bytes, slotSize(kUnloadedSlot), 0);
         }, "stream 4 (type 14) at "},
        {"wrong thread", poke32(rvaOf("exception"), kOtherThread),
         "the exception stream names thread 0x99, not 0x1a2c"},
        {"no exception stream", poke32(DirectoryEntry(kExceptionSlot), 0), "no exception stream"},
        {"stream over the header", poke32(slotRva(kSystemSlot), 16),
         "stream 0 (type 7) overlaps the header"},
        {"stream over the directory", poke32(slotRva(kExceptionSlot), 40),
         "stream 1 (type 6) overlaps the stream directory"},
        {"stream over another", poke32(slotRva(kModuleSlot), rvaOf("thread list") + 4),
         "stream 3 (type 4) overlaps stream 2 (type 3)"},
        {"exception stream too short", poke32(slotSize(kExceptionSlot), 100),
         "exception stream: 100 bytes, fewer than its 168"},
        {"exception context past the end", poke32(rvaOf("exception") + 164, size - 8),
         "exception stream: the thread context at "},
        {"thread count beyond the stream", poke32(rvaOf("thread list"), 3),
         "thread list: 3 entries need 148 bytes, the stream has 100"},
        {"thread count of 4 G", poke32(rvaOf("thread list"), 0xFFFFFFFF),
         "thread list: 4294967295 entries need 206158430164 bytes"},
        {"thread context past the end", poke32(thread0 + 44, 0xFFFFFFC0),
         "thread list: thread 0's context at 0xffffffc0 (64 bytes) runs past"},
        {"module name past the end", poke32(module + 20, 0xFFFFFFFE),
         "module list: module 0's name's length at 0xfffffffe (4 bytes) runs past"},
        {"module name of odd length", poke32(rvaOf("module name"), 5),
         "module list: module 0's name at "},
        {"module name longer than the file", poke32(rvaOf("module name"), 0xFFFFFFFE),
         "module list: module 0's name at "},
        {"CodeView record past the end", poke32(module + 80, static_cast<std::uint32_t>(size - 4)),
         "module list: module 0's CodeView record at "},
        {"misc record past the end", [&](Bytes& bytes) {
             Poke32(bytes, module + 84, 8);
             Poke32(bytes, module + 88, 0xFFFFFFFC);
         }, "module list: module 0's misc record at 0xfffffffc (8 bytes) runs past"},
        {"service pack past the end", poke32(rvaOf("system info") + 24, size),
         "system information: the service pack name's length at "},
        {"unloaded entries smaller than theirs", poke32(rvaOf("unloaded list") + 4, 20),
         "unloaded module list: header of 12 bytes, entries of 20, fewer than 12 and 24"},
        {"unloaded count beyond the stream", poke32(rvaOf("unloaded list") + 8, 2),
         "unloaded module list: 2 entries need 60 bytes, the stream has 36"},
        {"memory range past the end", poke32(rvaOf("memory list") + 16, 0xFFFFFFF0),
         "memory list: range 0's bytes at 0xfffffff0 (32 bytes) runs past"},
        {"64-bit memory count beyond the stream", poke64(rvaOf("memory64 list"), 3),
         "64-bit memory list: 3 ranges do not fit its 48 bytes"},
        {"64-bit memory count wraps when multiplied",
         poke64(rvaOf("memory64 list"), 0x1000000000000001),
         "64-bit memory list: 1152921504606846977 ranges do not fit"},
        {"64-bit memory base near the top", poke64(rvaOf("memory64 list") + 8, ~std::uint64_t{7}),
         "64-bit memory list: range 0's bytes at 0xfffffffffffffff8 (16 bytes) runs past"},
        {"64-bit memory range of nearly 2^64 bytes",
         poke64(rvaOf("memory64 list") + 24, ~std::uint64_t{15}),
         "64-bit memory list: range 0's bytes at "},
    };
    for (const Case& c : cases) {
        Bytes bytes = typical.bytes;
        c.damage(bytes);
        const std::string damage = Damage(bytes);
        EXPECT_EQ(damage.substr(0, c.expected.size()), c.expected) << c.label << ": " << damage;
        EXPECT_EQ(damage.find('\n'), std::string::npos) << c.label;
    }
}

TEST(CheckWhole, AnotherThreadThanTheExceptionsIsRefused) {
    const Result<Minidump> dump = Minidump::Parse(BuildTypicalDump().bytes);
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_EQ(CheckWhole(*dump, kOtherThread).error(),
              "the exception stream names thread 0x1a2c, not 0x99");
}

TEST(Minidump, TextWithAnUnpairedSurrogateReadsAsReplacement) {
    DumpBuilder builder(1);
    const Location name = builder.AppendString(std::u16string{u'a', 0xD800, u'b', 0xDC00});
    builder.SetStream(0, kUnloadedModuleListStream,
                      builder.Append(ByteWriter()
                                         .U32(12)
                                         .U32(24)
                                         .U32(1)
                                         .Zeros(20)
                                         .U32(static_cast<std::uint32_t>(name.rva))));
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();
    const Result<std::vector<UnloadedModule>> unloaded = dump->UnloadedModules();
    ASSERT_TRUE(unloaded) << unloaded.error();
    EXPECT_EQ(unloaded->at(0).name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}


// A dump of one memory list stream holding `ranges` (start, bytes), in that order; each range's
// bytes are its own start's low byte plus its index in the range.
std::vector<std::uint8_t> MemoryListDump(
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& ranges) {
    DumpBuilder builder(1);
    std::vector<Location> contents;
    for (const auto& range : ranges) {
        contents.push_back(builder.Append(range.second));
    }
    ByteWriter list;
    list.U32(static_cast<std::uint32_t>(ranges.size()));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        list.U64(ranges[i].first).Loc(contents[i]);
    }
    builder.SetStream(0, kMemoryListStream, builder.Append(list));
    return builder.bytes();
}

TEST(ReadMemory, OverlappingRangesGiveTheLowerStartingRangesBytes) {
    // Out of address order on purpose; 0x1004.. lies inside the first range, 0x1000 is given
    // twice, 0x2000 is one range inside another.
    const Result<Minidump> dump = Minidump::Parse(MemoryListDump({
        {0x2000, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}},
        {0x1000, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
        {0x1004, {0x94, 0x95, 0x96, 0x97}},
        {0x1000, {0xA0}},
        {0x2002, {0xB2, 0xB3}},
        {0x3000, {}},
    }));
    ASSERT_TRUE(dump) << dump.error();
    struct Case {
        std::uint64_t address;
        std::size_t size;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    const Case cases[] = {
        {0x1000, 1, {{0x10}}},
        {0x1003, 4, {{0x13, 0x14, 0x15, 0x96}}},  // the first range's end, then the later one's
        {0x1007, 1, {{0x97}}},
        {0x1008, 1, std::nullopt},
        {0x2001, 3, {{0x21, 0x22, 0x23}}},
        {0x2007, 2, std::nullopt},  // the last byte is held, the one after it is not
        {0x0fff, 1, std::nullopt},
        {0x3000, 1, std::nullopt},  // an empty range holds nothing
        {~std::uint64_t{0}, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dump->ReadMemory(c.address, c.size), c.expected) << Hex(c.address);
    }
}

// The cost of reading a dump's memory must not grow with the number of its ranges: 400,000
// one-byte ranges, every one of them read. Searched range by range this takes minutes, and the
// test's time-out (CMakeLists.txt) stops it.
TEST(ReadMemory, ManySmallRangesReadInTimeProportionalToTheRead) {
    constexpr std::uint64_t kRanges = 400000;
    DumpBuilder builder(1);
    std::vector<std::uint8_t> contents(kRanges);
    for (std::uint64_t i = 0; i < kRanges; ++i) {
        contents[i] = static_cast<std::uint8_t>(i * 7);
    }
    const Location stored = builder.Append(contents);
    ByteWriter list;
    list.U32(static_cast<std::uint32_t>(kRanges));
    // Listed from the highest address down, each one byte, adjoining.
    for (std::uint64_t i = kRanges; i-- > 0;) {
        list.U64(0x10000 + i).Loc(Location{stored.rva + i, 1});
    }
    builder.SetStream(0, kMemoryListStream, builder.Append(list));
    const Result<Minidump> dump = Minidump::Parse(builder.bytes());
    ASSERT_TRUE(dump) << dump.error();
    ASSERT_EQ(dump->Memory()->size(), kRanges);
    for (std::uint64_t i = 0; i + 8 <= kRanges; i += 8) {
        const std::optional<std::vector<std::uint8_t>> read = dump->ReadMemory(0x10000 + i, 8);
        ASSERT_TRUE(read) << i;
        ASSERT_EQ(*read, std::vector<std::uint8_t>(contents.begin() + i, contents.begin() + i + 8));
    }
    EXPECT_EQ(dump->ReadMemory(0x10000, kRanges), contents);
    EXPECT_EQ(dump->ReadMemory(0x10000, kRanges + 1), std::nullopt);
    // The held run from the lowest byte up crosses every range, found in one walk.
    EXPECT_EQ(dump->HeldUpTo(0x10000), 0x10000 + kRanges);
}

TEST(HeldUpTo, EndsWhereTheHeldMemoryFromAnAddressUpHasAGap) {
    const Result<Minidump> dump = Minidump::Parse(BuildTypicalDump().bytes);
    ASSERT_TRUE(dump) << dump.error();
    const struct {
        const char* label;
        std::uint64_t address;
        std::uint64_t end;
    } cases[] = {
        {"the stack, into the adjoining range", kStackStart, kHeapStart + 16},
        {"the stack's last byte", kHeapStart - 1, kHeapStart + 16},
        {"right after the adjoining range", kHeapStart + 16, kHeapStart + 16},
        {"below every range", kStackStart - 1, kStackStart - 1},
        {"inside a range apart", kFarStart + 4, kFarStart + 8},
        {"the top of the address space", ~std::uint64_t{0}, ~std::uint64_t{0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump->HeldUpTo(c.address), c.end) << c.label;
    }
}

// `count` modules whose names all point at one string of `nameUnits` characters.
std::vector<std::uint8_t> ModulesSharingOneName(std::uint32_t count, std::size_t nameUnits) {
    DumpBuilder builder(1);
    const Location name = builder.AppendString(std::u16string(nameUnits, u'x'));
    ByteWriter list;
    list.U32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        list.U64(0x10000000 + std::uint64_t{i} * 0x10000).U32(0x10000).U32(0).U32(0);
        list.U32(static_cast<std::uint32_t>(name.rva)).Zeros(108 - 24);
    }
    builder.SetStream(0, kModuleListStream, builder.Append(list));
    return builder.bytes();
}

// Reads the modules of `bytes` in a process whose address space is capped, so that a reader that
// asks for memory in proportion to what the records claim fails here rather than exhausting the
// machine; prints what stopped it and exits 0 when the read failed (the caller matches the text).
[[noreturn]] void ReadModulesWithinAGigabyte(const std::vector<std::uint8_t>& bytes) {
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &cap);
    const Result<Minidump> dump = Minidump::Parse(bytes);
    const std::string error = dump ? dump->Modules().error() : dump.error();
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(error.empty() ? 1 : 0);
}

void ExpectModulesRefusedWithinMemory(const std::vector<std::uint8_t>& bytes,
                                      const std::string& expected) {
    EXPECT_EXIT(ReadModulesWithinAGigabyte(bytes), ::testing::ExitedWithCode(0),
                expected);
}

TEST(Modules, RecordsSharingOneLongNameCostMemoryInProportionToTheFile) {
    // 20,000 records naming one 2 MiB string: refused as no path is that long.
    ExpectModulesRefusedWithinMemory(
        ModulesSharingOneName(20000, 1 << 20),
        "module 0's name at 0x2c is 2097152 bytes long, more than the 65534 of the longest path");
    // The same with a string as long as a path can be: the names would take 655 MB of text from
    // a 2 MB file, and the reader stops once the records and text pass four times the file.
    ExpectModulesRefusedWithinMemory(ModulesSharingOneName(20000, 32767),
                                     "module 269's name would take the stream's records and "
                                     "text past 8902352 bytes, more than a dump of 2225588 "
                                     "bytes can hold");
    // As long as a path can be and shared by a few modules, it reads.
    const Result<Minidump> few = Minidump::Parse(ModulesSharingOneName(20, 32767));
    ASSERT_TRUE(few) << few.error();
    const Result<std::vector<Module>> modules = few->Modules();
    ASSERT_TRUE(modules) << modules.error();
    EXPECT_EQ(modules->size(), 20u);
    EXPECT_EQ(modules->back().name, std::string(32767, 'x'));
}

// The index holds the memory lists and every thread's stack: one answer to "is it in the dump?"
// for the checks, the writer's additions and the stack reads.
TEST(MemoryIndex, HoldsMemoryInEitherListAndInAThreadsStack) {
    TypicalDump typical = BuildTypicalDump();
    // The memory list gone, the crashing thread's stack is still there in the thread list.
    Poke32(typical.bytes, DirectoryEntry(kMemorySlot), 0);
    const auto dump = Minidump::Parse(typical.bytes);
    ASSERT_TRUE(dump) << dump.error();
    const std::pair<std::uint64_t, bool> cases[] = {
        {kStackStart - 1, false}, {kStackStart, true},
        {kStackStart + 31, true}, {kHeapStart + 15, true},
        {kHeapStart + 16, false}, {kFarStart + 7, true},
        {kFarStart + 8, false},   {0, false},
    };
    for (const auto& [address, held] : cases) {
        EXPECT_EQ(dump->Holds({address, address + 1}), held) << std::hex << address;
        EXPECT_EQ(dump->ReadMemory(address, 1).has_value(), held) << std::hex << address;
    }
    EXPECT_EQ(dump->ReadMemory(kStackStart, 32)->size(), 32u) << "a read from a stack";
}

TEST(MemoryIndex, MissingNamesOnlyTheGaps) {
    const TypicalDump typical = BuildTypicalDump();
    const auto dump = Minidump::Parse(typical.bytes);
    ASSERT_TRUE(dump) << dump.error();
    using Gaps = std::vector<AddressRange>;
    const std::pair<AddressRange, Gaps> cases[] = {
        {{kHeapStart, kHeapStart + 16}, {}},
        {{kStackStart - 4, kHeapStart + 20},
         {{kStackStart - 4, kStackStart}, {kHeapStart + 16, kHeapStart + 20}}},
        {{kHeapStart + 16, kHeapStart + 24}, {{kHeapStart + 16, kHeapStart + 24}}},
        {{kStackStart + 8, kStackStart + 8}, {}},
        {{kStackStart, kFarStart + 16},
         {{kHeapStart + 16, kFarStart}, {kFarStart + 8, kFarStart + 16}}},
    };
    for (const auto& [range, gaps] : cases) {
        EXPECT_EQ(dump->Missing(range), gaps) << std::hex << range.start << "-" << range.end;
        EXPECT_EQ(dump->Holds(range), gaps.empty()) << std::hex << range.start;
    }
}

}  // namespace
}  // namespace formats::minidump
