// The pure text of a report: exceptions in words, CONTEXT records, the frame lines, the JSON.
#include "crashreport/cpu_context.h"
#include "crashreport/exception_text.h"
#include "crashreport/report.h"
#include "crashreport/symbolizer.h"
#include "formats/testing/byte_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace crashreport {
namespace {

TEST(DescribeException, NamesTheCodeAndWhatItsParametersSay) {
    struct Case {
        std::uint32_t code;
        std::vector<std::uint64_t> parameters;
        int digits;
        const char* expected;
    };
    const Case cases[] = {
        {0xC0000005, {1, 0}, 16, "0xC0000005 access violation: write to 0x0000000000000000"},
        {0xC0000005, {0, 0x10}, 8, "0xC0000005 access violation: read from 0x00000010"},
        {0xC0000005, {8, 0x401000}, 8, "0xC0000005 access violation: execute at 0x00401000"},
        {0xC0000005, {3, 0x20}, 8, "0xC0000005 access violation: access of kind 3 at 0x00000020"},
        {0xC0000005, {}, 8, "0xC0000005 access violation"},
        {0xC0000006, {0, 0x7000, 0xC000009C}, 8, "0xC0000006 in-page error: read from 0x00007000"},
        {0xC00000FD, {0, 0x32000}, 8, "0xC00000FD stack overflow"},
        {0xC000001D, {}, 8, "0xC000001D illegal instruction"},
        {0x80000003, {}, 16, "0x80000003 breakpoint"},
        {0xC0000094, {}, 8, "0xC0000094 integer division by zero"},
        {0xE06D7363, {}, 8, "0xE06D7363 C++ exception (Microsoft C++ runtime)"},
        {0xE06D7363,
         {0x19930520, 0x9F0010, 0x4030A0},
         8,
         "0xE06D7363 C++ exception (Microsoft C++ runtime): object at 0x009f0010"},
        {0xE0474343, {}, 8, "0xE0474343 C++ exception that nothing caught (GCC runtime)"},
        {0x40000015, {}, 8, "0x40000015 application requested termination (abort)"},
        {0xC0000409, {2}, 8, "0xC0000409 stack buffer overrun (fail fast)"},
        {0x12345678, {}, 8, "0x12345678 unknown exception"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeException(c.code, c.parameters, c.digits), c.expected);
    }
}

std::vector<std::uint8_t> Context(std::size_t size, std::size_t at, std::uint64_t value,
                                  unsigned width) {
    std::vector<std::uint8_t> bytes(size, 0);
    formats::testing::Poke(bytes, at, value, width);
    return bytes;
}

TEST(ReadContext, ReadsEachRegisterFromItsPlaceInTheRecord) {
    // x86 CONTEXT: 716 bytes; Eip at 0xB8, Esp at 0xC4, Ebp at 0xB4, Ebx at 0xA4.
    struct Case {
        Architecture architecture;
        std::size_t size;
        std::size_t offset;
        unsigned reg;  // 16 for the pc
    };
    const Case cases[] = {
        {Architecture::kX86, 716, 0xB8, 16},      {Architecture::kX86, 716, 0xC4, kSp},
        {Architecture::kX86, 716, 0xB4, kBp},     {Architecture::kX86, 716, 0xA4, kBx},
        {Architecture::kX86, 716, 0x9C, kDi},     {Architecture::kX86, 716, 0xB0, kAx},
        {Architecture::kAmd64, 1232, 0xF8, 16},   {Architecture::kAmd64, 1232, 0x98, kSp},
        {Architecture::kAmd64, 1232, 0xA0, kBp},  {Architecture::kAmd64, 1232, 0x90, kBx},
        {Architecture::kAmd64, 1232, 0xF0, kR15}, {Architecture::kAmd64, 1232, 0x78, kAx},
    };
    for (const Case& c : cases) {
        const unsigned width = c.architecture == Architecture::kAmd64 ? 8 : 4;
        const std::uint64_t value = width == 8 ? 0x1122334455667788 : 0x55667788;
        const std::optional<Registers> registers =
            ReadContext(Context(c.size, c.offset, value, width), c.architecture);
        ASSERT_TRUE(registers) << c.offset;
        EXPECT_EQ(c.reg == 16 ? registers->pc : registers->gpr[c.reg], value)
            << std::hex << c.offset;
        EXPECT_TRUE(registers->Has(kBx) && registers->Has(kAx));
    }
    EXPECT_FALSE(ReadContext(std::vector<std::uint8_t>(0xC7, 0), Architecture::kX86));
    EXPECT_FALSE(ReadContext(std::vector<std::uint8_t>(0xFF, 0), Architecture::kAmd64));
}

TEST(FormatFrames, ShowsInlinedFunctionsNamesOffsetsAndHowEachFrameWasFound) {
    ReportThread thread;
    thread.id = 0x1ac;
    ReportFrame inlined{FoundBy::kContext,
                        0x2cdf814e3,
                        "dravencore.dll",
                        0x14e3,
                        {{"Fault", "/src/sample_engine.cpp", 19},
                         {"Crash", "/src/sample_engine.cpp", 35},
                         {"veklaunch_main", "/src/sample_engine.cpp", 53}},
                        0x163};
    ReportFrame named{FoundBy::kUnwindInfo,
                      0x140001716,
                      "launcher.exe",
                      0x1716,
                      {{"wmain", "/src/main.cpp", 14}},
                      0x30};
    ReportFrame lineOnly{FoundBy::kCfi, 0x400100,           "launcher.exe",
                         0x100,         {{"", "crt.c", 0}}, std::nullopt};
    ReportFrame noDebugFile{FoundBy::kScan, 0x7b027e49, "kernel32.dll", 0x27e49, {}, std::nullopt};
    ReportFrame noOffset{FoundBy::kFramePointer, 0x401234,    "launcher.exe", 0x1234,
                         {{"f", "", 0}},         std::nullopt};
    ReportFrame noModule{FoundBy::kScan, 0x1234, "", 0, {}, std::nullopt};
    thread.frames = {inlined, named, lineOnly, noDebugFile, noOffset, noModule};
    thread.cutShort = true;
    const std::vector<std::string> expected = {
        "#0  dravencore.dll!Fault (/src/sample_engine.cpp:19)  [inlined]",
        "    dravencore.dll!Crash (/src/sample_engine.cpp:35)  [inlined]",
        "    dravencore.dll!veklaunch_main+0x163 (/src/sample_engine.cpp:53)  [context]",
        "#1  launcher.exe!wmain+0x30 (/src/main.cpp:14)  [unwind info]",
        "#2  launcher.exe+0x100 (crt.c)  [cfi]",
        "#3  kernel32.dll+0x27e49  [scan]",
        "#4  launcher.exe!f  [frame pointer]",
        "#5  0x00001234  [scan]",
        "... more frames not shown",
    };
    EXPECT_EQ(FormatFrames(thread, 8), expected);
}

TEST(ShortThread, ShowsWhereTheThreadIsAndWhereThatIsInNamedCode) {
    const ReportFrame system{FoundBy::kContext, 0x170000010, "ntdll.dll", 0x10, {}, std::nullopt};
    const ReportFrame scanned{FoundBy::kScan, 0x170000020, "ntdll.dll", 0x20, {}, std::nullopt};
    const ReportFrame guess{FoundBy::kScan,          0x401000, "app.exe", 0x1000,
                            {{"stale", "a.cpp", 1}}, 0x10};
    const ReportFrame unwound{FoundBy::kCfi,          0x402000, "app.exe", 0x2000,
                              {{"wait", "a.cpp", 2}}, 0x20};
    const ReportFrame named{FoundBy::kContext,      0x403000, "app.exe", 0x3000,
                            {{"spin", "a.cpp", 3}}, 0x30};
    struct Case {
        std::vector<ReportFrame> frames;
        const char* expected;
    };
    const Case cases[] = {
        {{named, unwound}, "app.exe!spin+0x30 (a.cpp:3)"},
        {{system, unwound}, "ntdll.dll+0x10 <- app.exe!wait+0x20 (a.cpp:2)  [cfi]"},
        {{system, scanned, guess, scanned, unwound},
         "ntdll.dll+0x10 <- ... <- app.exe!wait+0x20 (a.cpp:2)  [cfi]"},
        {{system, scanned, guess, scanned},
         "ntdll.dll+0x10 <- ... <- app.exe!stale+0x10 (a.cpp:1)  [scan]"},
        {{system, scanned}, "ntdll.dll+0x10"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        ReportThread thread;
        thread.frames = c.frames;
        EXPECT_EQ(ShortThread(thread, 16), c.expected);
    }
}

TEST(FormatReport, PutsTheExceptionTheThreadTheModulesAndTheOtherThreadsInOrder) {
    Report report;
    report.dumpPath = "crash.dmp";
    report.written = "2026-12-15 10:15:04 UTC";
    report.system = "Windows 10.0 build 19045, x86-64, 2 processors";
    report.symbols = "/s";
    report.exception = "0xC0000005 access violation: write to 0x0000000000000000";
    report.exceptionAddress = 0x2cdf814e3;
    report.crashing.id = 0x108;
    report.crashing.frames = {
        {FoundBy::kContext, 0x2cdf814e3, "dravencore.dll", 0x14e3, {}, std::nullopt}};
    report.modules.resize(2);
    report.modules[0].name = "dravencore.dll";
    report.modules[0].base = 0x2cdf80000;
    report.modules[0].size = 0x14000;
    report.modules[0].buildId = "79d1f84912d2e39dd73fbfeeedf19af7";
    report.modules[0].debugFile = report.modules[0].image = true;
    report.modules[1].name = "kernel32.dll";
    report.modules[1].base = 0x7b600000;
    report.modules[1].size = 0x195000;
    report.modules[1].version = "10.0.18362.1350";
    ReportThread other;
    other.id = 0x10c;
    for (int i = 0; i < 5; ++i) {
        other.frames.push_back(
            {FoundBy::kScan, 0x170000000u + i, "ntdll.dll", 0x10u + i, {}, std::nullopt});
    }
    report.others = {other};
    report.notes = {"/s/a.pdb is a damaged PDB: the stream directory is cut short"};
    const std::string expected =
        "Crash dump:  crash.dmp\n"
        "Written:     2026-12-15 10:15:04 UTC\n"
        "System:      Windows 10.0 build 19045, x86-64, 2 processors\n"
        "Symbols:     /s\n"
        "\n"
        "Exception:   0xC0000005 access violation: write to 0x0000000000000000\n"
        "             at 0x00000002cdf814e3 in thread 0x108\n"
        "\n"
        "Crashing thread 0x108, innermost frame first:\n"
        "  #0  dravencore.dll+0x14e3  [context]\n"
        "\n"
        "Modules:\n"
        "  name            base                size        version          build id               "
        "           symbols\n"
        "  dravencore.dll  0x00000002cdf80000  0x00014000  -                "
        "79d1f84912d2e39dd73fbfeeedf19af7  debug file, image\n"
        "  kernel32.dll    0x000000007b600000  0x00195000  10.0.18362.1350  -                      "
        "           -\n"
        "\n"
        "Other threads:\n"
        "  0x10c       ntdll.dll+0x10\n"
        "\n"
        "Notes:\n"
        "  /s/a.pdb is a damaged PDB: the stream directory is cut short\n";
    EXPECT_EQ(FormatReport(report), expected);
}

}  // namespace
}  // namespace crashreport

namespace crashreport {
namespace {

TEST(FormatJson, GivesTheSameFactsAsTheTextInOneObject) {
    Report report;
    report.dumpPath = "C:\\dumps\\a \"b\".dmp";
    report.written = "2026-12-15 10:15:04 UTC";
    report.system = "Windows 10.0 build 19045, x86, 2 processors";
    report.symbolDirectories = {"/s", "/t"};
    report.architecture = "x86";
    report.pointerDigits = 8;
    report.exceptionCode = 0xC0000005;
    report.exception = "0xC0000005 access violation: write to 0x00000000";
    report.exceptionAddress = 0x100014e3;
    report.crashing.id = 0x108;
    report.crashing.frames = {
        {FoundBy::kContext, 0x100014e3, "engine.dll", 0x14e3,
         {{"Store", "e.cpp", 7}, {"Crash", "e.cpp", 16}}, 0x14},
        {FoundBy::kScan, 0x7b001000, "", 0, {}, std::nullopt}};
    report.crashing.cutShort = true;
    report.modules.resize(1);
    ReportModule& module = report.modules[0];
    module.name = "engine.dll";
    module.base = 0x10000000;
    module.size = 0x4000;
    module.timeDateStamp = 0x6B214894;
    module.buildId = "79d1f84912d2e39dd73fbfeeedf19af7";
    module.age = 1;
    module.debugFile = module.pdb = module.image = true;
    module.debugPath = "/s/engine.pdb";
    module.mismatches = {{"/t/engine.dll", "its build id X1, the module's Y1"}};
    report.notes = {"tab\there"};
    EXPECT_EQ(
        FormatJson(report),
        "{\"dump\": \"C:\\\\dumps\\\\a \\\"b\\\".dmp\", \"written\": \"2026-12-15 10:15:04 UTC\", "
        "\"system\": \"Windows 10.0 build 19045, x86, 2 processors\", \"architecture\": \"x86\", "
        "\"symbols\": [\"/s\", \"/t\"], "
        "\"exception\": {\"code\": \"0xC0000005\", "
        "\"text\": \"0xC0000005 access violation: write to 0x00000000\", "
        "\"address\": \"0x100014e3\", \"thread\": 264}, "
        "\"crashing_thread\": {\"id\": 264, \"frames\": ["
        "{\"pc\": \"0x100014e3\", \"module\": \"engine.dll\", \"module_offset\": \"0x14e3\", "
        "\"function\": \"Crash\", \"function_offset\": \"0x14\", \"file\": \"e.cpp\", "
        "\"line\": 16, \"inlined\": [{\"function\": \"Store\", \"file\": \"e.cpp\", \"line\": 7}], "
        "\"found_by\": \"context\"}, "
        "{\"pc\": \"0x7b001000\", \"module\": null, \"module_offset\": null, \"function\": null, "
        "\"function_offset\": null, \"file\": null, \"line\": null, \"inlined\": [], "
        "\"found_by\": \"scan\"}], \"cut_short\": true}, "
        "\"modules\": [{\"name\": \"engine.dll\", \"base\": \"0x10000000\", \"size\": \"0x4000\", "
        "\"time_date_stamp\": \"6B214894\", \"version\": null, "
        "\"build_id\": \"79d1f84912d2e39dd73fbfeeedf19af7\", \"age\": 1, "
        "\"debug_file\": \"/s/engine.pdb\", \"debug_format\": \"pdb\", \"image\": \"dump\", "
        "\"mismatches\": [{\"path\": \"/t/engine.dll\", "
        "\"why\": \"its build id X1, the module's Y1\"}]}], "
        "\"other_threads\": [], \"notes\": [\"tab\\u0009here\"]}\n");
}

}  // namespace
}  // namespace crashreport
