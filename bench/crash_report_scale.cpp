// How the report's cost grows with what it reads: for dumps built byte by byte that grow in
// threads, in modules and in memory ranges, and for a PDB that grows in FrameData records ("fpo":
// the DBI stream's new FPO data, which an i386 dump's walk reads), the time to build the report
// and the peak memory of the process that builds it, against the size of the file that grows: the
// dump's, or for "fpo" the PDB's. Each report is built in a child of its own, so that its peak is
// its own. A measurement, not a test: bench/crash-report-scale runs it.
#include "crashreport/build_report.h"
#include "crashreport/symbols/symbol_store.h"
#include "crashreport/tests/pdb_writer.h"
#include "formats/build_id.h"
#include "formats/byte_writer.h"
#include "formats/context_layout.h"
#include "formats/testing/dump_builder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using formats::ByteWriter;
using formats::minidump::Location;

constexpr std::uint64_t kStack = 0x10000;
constexpr std::uint64_t kModules = 0x7FF600000000;
constexpr std::uint32_t kStackSize = 0x1000;

struct Shape {
    std::uint32_t threads = 1;
    std::uint32_t modules = 1;
    std::uint32_t ranges = 1;  // the stack's, then 16-byte ranges beside it
};

// Windows 10 on `architecture`.
ByteWriter SystemInfo(std::uint16_t architecture) {
    ByteWriter info;
    info.U16(architecture)
        .U16(6)
        .U16(0)
        .U8(2)
        .U8(1)
        .U32(10)
        .U32(0)
        .U32(19045)
        .U32(2)
        .U32(0)
        .U32(0)
        .Zeros(24);
    return info;
}

// An access violation of thread 1 at `address`, its context at `context`.
ByteWriter AccessViolation(std::uint64_t address, Location context) {
    ByteWriter exception;
    exception.U32(1)
        .U32(0)
        .U32(0xC0000005)
        .U32(0)
        .U64(0)
        .U64(address)
        .U32(0)
        .U32(0)
        .Zeros(15 * 8)
        .Loc(context);
    return exception;
}

std::vector<std::uint8_t> Amd64Context(std::uint64_t rip, std::uint64_t rsp) {
    std::vector<std::uint8_t> context(1232, 0);
    formats::PutLe(context, 0xF8, rip, 8);
    formats::PutLe(context, 0x98, rsp, 8);
    return context;
}

// An x64 crash in the first module, whose threads all stand on one stack of return-address-like
// words into the modules, so that each walk scans it.
std::vector<std::uint8_t> BuildDump(const Shape& shape) {
    namespace md = formats::minidump;
    formats::testing::DumpBuilder dump(5);
    dump.SetStream(0, md::kSystemInfoStream, dump.Append(SystemInfo(md::kArchitectureAmd64)));
    const Location context = dump.Append(Amd64Context(kModules + 0x1010, kStack + 0x100));
    dump.SetStream(1, md::kExceptionStream,
                   dump.Append(AccessViolation(kModules + 0x1010, context)));

    ByteWriter stack;
    for (std::uint32_t n = 0; n < kStackSize / 8; ++n) {
        stack.U64(kModules + 0x10000 * (n % shape.modules) + 0x1105);
    }
    const Location stackAt = dump.Append(stack);
    ByteWriter threads;
    threads.U32(shape.threads);
    for (std::uint32_t n = 0; n < shape.threads; ++n) {
        threads.U32(n + 1).U32(0).U32(0).U32(0).U64(0).U64(kStack).Loc(stackAt).Loc(context);
    }
    dump.SetStream(2, md::kThreadListStream, dump.Append(threads));

    const Location name = dump.AppendString(u"C:\\app\\module.dll");
    ByteWriter modules;
    modules.U32(shape.modules);
    for (std::uint32_t n = 0; n < shape.modules; ++n) {
        modules.U64(kModules + 0x10000 * std::uint64_t{n})
            .U32(0x10000)
            .U32(0)
            .U32(0x5E000000)
            .U32(static_cast<std::uint32_t>(name.rva))
            .U32(0xFEEF04BD)
            .Zeros(12 * 4)
            .Loc({})
            .Loc({})
            .Zeros(16);
    }
    dump.SetStream(3, md::kModuleListStream, dump.Append(modules));

    ByteWriter small;
    for (std::uint32_t n = 1; n < shape.ranges; ++n) {
        small.Zeros(16);
    }
    const Location smallAt = dump.Append(small);
    ByteWriter ranges;
    ranges.U32(shape.ranges).U64(kStack).Loc(stackAt);
    for (std::uint32_t n = 1; n < shape.ranges; ++n) {
        ranges.U64(kStack + kStackSize + 0x20 * std::uint64_t{n})
            .Loc({smallAt.rva + 16 * std::uint64_t{n - 1}, 16});
    }
    dump.SetStream(4, md::kMemoryListStream, dump.Append(ranges));
    return dump.bytes();
}

// The i386 dump's engine.dll, whose functions lie one after the other from kFirstFunction, each
// described by one FrameData record of its PDB.
constexpr std::uint32_t kEngineBase = 0x10000000;
constexpr std::uint32_t kEngineSize = 0x200000;
constexpr std::uint32_t kFirstFunction = 0x1000;
constexpr std::uint32_t kFunctionSize = 0x40;
constexpr std::uint32_t kX86Stack = 0x100000;
// Room for the most frames the report walks (100) of the largest records below (0x20 bytes of
// locals, 12 of saved registers, the return address).
constexpr std::uint32_t kX86StackSize = 0x2000;

std::uint32_t FunctionRva(std::uint32_t n) { return kFirstFunction + kFunctionSize * n; }

formats::PdbId EnginePdbId() {
    formats::PdbId id;
    id.guid = {0x21, 0x0C, 0x3F, 0x9A, 0xD8, 0xB4, 0x1A, 0x4E,
               0x8F, 0x21, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    id.age = 3;
    id.pdbName = "engine.pdb";
    return id;
}

// Function n's record, as a compiler writes it for a small function without a frame pointer: a
// few locals, arguments and callee-saved registers, and a program that finds the return address
// above them and reads the saved registers back from just below it.
crashreport::FrameDataEntry FrameRecord(std::uint32_t n) {
    static constexpr const char* kSaved[] = {"$ebx", "$esi", "$edi"};
    const std::uint32_t saved = n % 4;
    std::string program = "$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + =";
    for (std::uint32_t r = 0; r < saved; ++r) {
        program += std::string(" ") + kSaved[r] + " $T0 " + std::to_string(4 * (r + 1)) + " - ^ =";
    }
    return {FunctionRva(n), kFunctionSize, 4 * (n % 9), 4 * (n % 5), 4 * saved, program};
}

// An i386 crash in engine.dll's first function, on a stack of return addresses into functions
// spread over the whole module, so that each of the report's frames is found by a different
// record. The module's CodeView record names the PDB, which the dump does not hold.
std::vector<std::uint8_t> BuildX86Dump(std::uint32_t records) {
    namespace md = formats::minidump;
    formats::testing::DumpBuilder dump(5);
    dump.SetStream(0, md::kSystemInfoStream, dump.Append(SystemInfo(md::kArchitectureX86)));
    const std::uint32_t crashAt = kEngineBase + FunctionRva(0) + 2;
    std::vector<std::uint8_t> x86Context(0x2CC, 0);
    formats::PutLe(x86Context, 0, 0x1003F, 4);  // CONTEXT_ALL of i386
    formats::PutLe(x86Context, formats::context::kX86Eip, crashAt, 4);
    formats::PutLe(x86Context, formats::context::kX86Esp, kX86Stack, 4);
    const Location context = dump.Append(x86Context);
    dump.SetStream(1, md::kExceptionStream, dump.Append(AccessViolation(crashAt, context)));

    ByteWriter stack;
    for (std::uint32_t n = 0; n < kX86StackSize / 4; ++n) {
        // 7919 shares no factor with the counts (2 and 5), so no function comes twice in a count.
        stack.U32(kEngineBase + FunctionRva((n * 7919 + 1) % records) + 5);
    }
    const Location stackAt = dump.Append(stack);
    ByteWriter thread;
    thread.U32(1).U32(0).U32(0).U32(0).U64(0).U64(kX86Stack).Loc(stackAt).Loc(context);
    dump.SetStream(2, md::kThreadListStream, dump.Append(ByteWriter().U32(1).Raw(thread)));

    const formats::PdbId id = EnginePdbId();
    ByteWriter codeView;
    codeView.U32(0x53445352).Raw({id.guid.begin(), id.guid.end()}).U32(id.age);  // "RSDS"
    codeView.Raw({id.pdbName.begin(), id.pdbName.end()}).U8(0);
    const Location codeViewAt = dump.Append(codeView);
    const Location name = dump.AppendString(u"C:\\app\\engine.dll");
    dump.SetStream(3, md::kModuleListStream,
                   dump.Append(ByteWriter()
                                   .U32(1)
                                   .U64(kEngineBase)
                                   .U32(kEngineSize)
                                   .U32(0)
                                   .U32(0x5E000000)
                                   .U32(static_cast<std::uint32_t>(name.rva))
                                   .U32(0xFEEF04BD)
                                   .Zeros(12 * 4)
                                   .Loc(codeViewAt)
                                   .Loc({})
                                   .Zeros(16)));
    dump.SetStream(4, md::kMemoryListStream,
                   dump.Append(ByteWriter().U32(1).U64(kX86Stack).Loc(stackAt)));
    return dump.bytes();
}

// Whether the report on the i386 dump found engine.dll's PDB and walked every frame above the
// crash by its frame data.
bool WalkedByFrameData(const crashreport::Report& report) {
    const std::vector<crashreport::ReportFrame>& frames = report.crashing.frames;
    return report.modules.size() == 1 && report.modules[0].pdb &&
           !report.modules[0].debugPath.empty() && frames.size() > 1 &&
           std::all_of(frames.begin() + 1, frames.end(), [](const crashreport::ReportFrame& frame) {
               return frame.foundBy == crashreport::FoundBy::kFrameData;
           });
}

struct Measured {
    double milliseconds = 0;
    long peakKib = 0;
    bool ok = false;
};

// The report on `bytes`, built in a child; ok when it was built and `expected` holds of it.
Measured Measure(const std::vector<std::uint8_t>& bytes, const crashreport::Settings& settings,
                 const std::function<bool(const crashreport::Report&)>& expected) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const formats::Result<crashreport::Report> report =
            crashreport::BuildReport(bytes, settings);
        ::_exit(report && expected(*report) ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    const bool waited = child > 0 && ::wait4(child, &status, 0, &usage) == child;
    Measured measured;
    measured.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    measured.peakKib = usage.ru_maxrss;
    measured.ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return measured;
}

void PrintRow(const char* what, std::uint32_t count, std::uintmax_t fileBytes,
              const Measured& measured) {
    std::printf("%-8s %8u %12ju %10.1f %10ld%s\n", what, count, fileBytes, measured.milliseconds,
                measured.peakKib, measured.ok ? "" : "  (failed)");
}

}  // namespace

int main() {
    std::printf("%-8s %8s %12s %10s %10s\n", "grows", "count", "file bytes", "ms", "peak KiB");
    crashreport::Settings settings;
    settings.dumpPath = "bench.dmp";
    const auto built = [](const crashreport::Report&) { return true; };
    for (const char* what : {"threads", "modules", "ranges"}) {
        const std::string grows = what;
        // Past 256 threads the report walks no more, so their rows go on to a dump's worth.
        const std::uint32_t last = grows == "threads" ? 128000 : 32000;
        for (std::uint32_t count = 1000; count <= last; count *= 2) {
            Shape shape;
            (grows == "threads"   ? shape.threads
             : grows == "modules" ? shape.modules
                                  : shape.ranges) = count;
            const std::vector<std::uint8_t> bytes = BuildDump(shape);
            PrintRow(what, count, bytes.size(), Measure(bytes, settings, built));
        }
    }

    std::string symbols = (std::filesystem::temp_directory_path() / "crash_report_scale.XXXXXX");
    if (::mkdtemp(symbols.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    settings.symbols = {symbols};
    const std::string pdb = crashreport::PdbPath(symbols, EnginePdbId());
    std::filesystem::create_directories(std::filesystem::path(pdb).parent_path());
    for (std::uint32_t count = 1000; count <= 32000; count *= 2) {
        std::vector<crashreport::FrameDataEntry> records;
        for (std::uint32_t n = 0; n < count; ++n) {
            records.push_back(FrameRecord(n));
        }
        const formats::Status written =
            crashreport::testing::WriteFrameDataPdb(pdb, EnginePdbId(), records);
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
        }
        Measured measured;
        if (written) {
            measured = Measure(BuildX86Dump(count), settings, WalkedByFrameData);
        }
        std::error_code noSize;
        const std::uintmax_t size = std::filesystem::file_size(pdb, noSize);
        PrintRow("fpo", count, noSize ? 0 : size, measured);
    }
    std::filesystem::remove_all(symbols);
    return 0;
}
