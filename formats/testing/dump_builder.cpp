#include "formats/testing/dump_builder.h"

namespace formats::testing {

using formats::minidump::Location;

DumpBuilder::DumpBuilder(std::uint32_t streamCount) {
    bytes_ = ByteWriter()
                 .U32(formats::minidump::kSignature)
                 .U32(0xA793)
                 .U32(streamCount)
                 .U32(32)  // the directory follows the header
                 .U32(0)
                 .U32(0x5F000000)
                 .U64(0x1)
                 .Zeros(12 * std::size_t{streamCount});
}

Location DumpBuilder::Append(const std::vector<std::uint8_t>& bytes) {
    const Location location{bytes_.size(), bytes.size()};
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return location;
}

Location DumpBuilder::AppendString(const std::u16string& text) {
    ByteWriter string;
    string.U32(static_cast<std::uint32_t>(text.size() * 2));
    for (const char16_t unit : text) {
        string.U16(unit);
    }
    string.U16(0);  // writers add a terminator the length does not count
    return Append(string);
}

Location DumpBuilder::AppendModuleList(const std::vector<std::uint64_t>& bases, Location name,
                                       std::uint32_t padding) {
    ByteWriter modules;
    modules.U32(static_cast<std::uint32_t>(bases.size())).Zeros(padding);
    for (const std::uint64_t base : bases) {
        modules.U64(base).U32(0x1000).Zeros(8).U32(static_cast<std::uint32_t>(name.rva)).Zeros(84);
    }
    return Append(modules);
}

void DumpBuilder::SetStream(std::uint32_t slot, std::uint32_t type, Location location) {
    Poke32(bytes_, DirectoryEntry(slot), type);
    Poke32(bytes_, DirectoryEntry(slot) + 4, static_cast<std::uint32_t>(location.size));
    Poke32(bytes_, DirectoryEntry(slot) + 8, static_cast<std::uint32_t>(location.rva));
}

namespace {

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

}  // namespace

TypicalDump BuildTypicalDump() {
    DumpBuilder dump(kSlotCount);
    TypicalDump typical;
    auto& parts = typical.parts;
    parts["header"] = Location{0, 32};
    parts["directory"] = Location{32, 12 * kSlotCount};

    parts["service pack"] = dump.AppendString(u"Service Pack 3");
    parts["system info"] =
        dump.Append(ByteWriter()
                        .U16(formats::minidump::kArchitectureAmd64)
                        .U16(6)
                        .U16(0x3a09)
                        .U8(2)
                        .U8(1)
                        .U32(10)
                        .U32(0)
                        .U32(19045)
                        .U32(2)
                        .U32(static_cast<std::uint32_t>(parts["service pack"].rva))
                        .U16(0x100)
                        .U16(0)
                        .Zeros(24));
    dump.SetStream(kSystemSlot, formats::minidump::kSystemInfoStream, parts["system info"]);

    parts["exception context"] = dump.Append(Pattern(64, 0x10));
    parts["exception"] = dump.Append(ByteWriter()
                                         .U32(kCrashingThread)
                                         .U32(0)
                                         .U32(kExceptionCode)
                                         .U32(0)
                                         .U64(0)
                                         .U64(kExceptionAddress)
                                         .U32(2)
                                         .U32(0)
                                         .U64(1)
                                         .U64(0xdead)
                                         .Zeros(13 * 8)
                                         .Loc(parts["exception context"]));
    dump.SetStream(kExceptionSlot, formats::minidump::kExceptionStream, parts["exception"]);

    // The stack's bytes come last, with the other memory; its location is filled in then.
    parts["thread 0 context"] = dump.Append(Pattern(64, 0x50));
    parts["thread 1 context"] = dump.Append(Pattern(64, 0x90));
    const auto thread = [](std::uint32_t id, Location context) {
        return ByteWriter()
            .U32(id)
            .U32(1)
            .U32(0x20)
            .U32(0)
            .U64(0x7ffe0000 + id)
            .U64(id == kCrashingThread ? kStackStart : 0)
            .Loc(Location{})
            .Loc(context);
    };
    parts["thread list"] =
        dump.Append(ByteWriter()
                        .U32(2)
                        .Raw(thread(kOtherThread, parts["thread 0 context"]))
                        .Raw(thread(kCrashingThread, parts["thread 1 context"])));
    dump.SetStream(kThreadSlot, formats::minidump::kThreadListStream, parts["thread list"]);

    parts["module name"] = dump.AppendString(u"C:\\Tiv\\dr\u00e4vencore\U0001F600.dll");
    parts["codeview"] = dump.Append(ByteWriter()
                                        .U32(0x53445352)  // "RSDS"
                                        .U32(0x9A3F0C21)
                                        .U16(0xB4D8)
                                        .U16(0x4E1A)
                                        .Raw({0x8F, 0x21, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18})
                                        .U32(2)
                                        .Raw({'d', 'r', 'a', 'v', '.', 'p', 'd', 'b', 0}));
    parts["module list"] =
        dump.Append(ByteWriter()
                        .U32(1)
                        .U64(kModuleBase)
                        .U32(0x23000)
                        .U32(0xabcd)
                        .U32(0x5F5E1000)
                        .U32(static_cast<std::uint32_t>(parts["module name"].rva))
                        .U32(0xFEEF04BD)
                        .U32(0x10000)
                        .U32(0x00010002)
                        .U32(0x00030004)
                        .U32(0x00010002)
                        .U32(0x00030000)
                        .U32(0x3f)
                        .U32(0)
                        .U32(0x40004)
                        .U32(2)
                        .U32(0)
                        .U32(0)
                        .U32(0)
                        .Loc(parts["codeview"])
                        .Loc(Location{})
                        .Zeros(16));
    dump.SetStream(kModuleSlot, formats::minidump::kModuleListStream, parts["module list"]);

    parts["unloaded name"] = dump.AppendString(u"C:\\old.dll");
    parts["unloaded list"] = dump.Append(ByteWriter()
                                             .U32(12)
                                             .U32(24)
                                             .U32(1)
                                             .U64(0x10000000)
                                             .U32(0x4000)
                                             .U32(7)
                                             .U32(8)
                                             .U32(static_cast<std::uint32_t>(
                                                 parts["unloaded name"].rva)));
    dump.SetStream(kUnloadedSlot, formats::minidump::kUnloadedModuleListStream,
                   parts["unloaded list"]);

    parts["memory list"] = dump.Append(ByteWriter().U32(1).U64(kStackStart).Loc(Location{}));
    dump.SetStream(kMemorySlot, formats::minidump::kMemoryListStream, parts["memory list"]);
    parts["memory64 list"] =
        dump.Append(ByteWriter().U64(2).U64(0).U64(kHeapStart).U64(16).U64(kFarStart).U64(8));
    dump.SetStream(kMemory64Slot, formats::minidump::kMemory64ListStream, parts["memory64 list"]);

    parts["stack bytes"] = dump.Append(Pattern(32, 0xA0));
    parts["memory64 bytes"] = dump.Append(Pattern(24, 0xC0));

    typical.bytes = dump.bytes();
    const Location stack = parts["stack bytes"];
    // The crashing thread's stack and the memory list's one range are the same bytes.
    const std::uint64_t crashingThread = parts["thread list"].rva + 4 + 48;
    Poke32(typical.bytes, crashingThread + 32, static_cast<std::uint32_t>(stack.size));
    Poke32(typical.bytes, crashingThread + 36, static_cast<std::uint32_t>(stack.rva));
    Poke32(typical.bytes, parts["memory list"].rva + 12, static_cast<std::uint32_t>(stack.size));
    Poke32(typical.bytes, parts["memory list"].rva + 16, static_cast<std::uint32_t>(stack.rva));
    Poke64(typical.bytes, parts["memory64 list"].rva + 8, parts["memory64 bytes"].rva);
    return typical;
}

}  // namespace formats::testing
