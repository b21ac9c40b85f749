// How the report's cost grows with what a dump holds: for dumps built byte by byte that grow in
// threads, in modules and in memory ranges, the time to build the report and the peak memory of
// the process that builds it, against the file's size. Each report is built in a child of its own,
// so that its peak is its own. A measurement, not a test: bench/crash-report-scale runs it.
#include "crashreport/build_report.h"
#include "formats/byte_writer.h"
#include "formats/testing/dump_builder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    dump.SetStream(0, md::kSystemInfoStream,
                   dump.Append(ByteWriter()
                                   .U16(md::kArchitectureAmd64)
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
                                   .Zeros(24)));
    const Location context = dump.Append(Amd64Context(kModules + 0x1010, kStack + 0x100));
    dump.SetStream(1, md::kExceptionStream,
                   dump.Append(ByteWriter()
                                   .U32(1)
                                   .U32(0)
                                   .U32(0xC0000005)
                                   .U32(0)
                                   .U64(0)
                                   .U64(kModules + 0x1010)
                                   .U32(0)
                                   .U32(0)
                                   .Zeros(15 * 8)
                                   .Loc(context)));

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

struct Measured {
    double milliseconds = 0;
    long peakKib = 0;
    bool ok = false;
};

Measured Measure(const std::vector<std::uint8_t>& bytes) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const bool read = static_cast<bool>(crashreport::BuildReport(bytes, {"bench.dmp", {}, ""}));
        ::_exit(read ? 0 : 1);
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

}  // namespace

int main() {
    std::printf("%-8s %8s %12s %10s %10s\n", "grows", "count", "file bytes", "ms", "peak KiB");
    for (const char* what : {"threads", "modules", "ranges"}) {
        for (std::uint32_t count = 1000; count <= 32000; count *= 2) {
            Shape shape;
            std::string grows = what;
            (grows == "threads"   ? shape.threads
             : grows == "modules" ? shape.modules
                                  : shape.ranges) = count;
            const std::vector<std::uint8_t> bytes = BuildDump(shape);
            const Measured measured = Measure(bytes);
            std::printf("%-8s %8u %12zu %10.1f %10ld%s\n", what, count, bytes.size(),
                        measured.milliseconds, measured.peakKib, measured.ok ? "" : "  (failed)");
        }
    }
    return 0;
}
