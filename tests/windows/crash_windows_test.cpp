// The crash hand-off end to end: real crashes in launcher.exe, under the real unhandled-exception
// machinery, with a stand-in dump tool installed as faultkeep.exe that records what it was given.
#include "formats/minidump_reader.h"
#include "tests/windows/process_runner.h"

#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wintest::CopyBuilt;
using wintest::Finished;
using wintest::HexUnits;
using wintest::IsCode;

constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kMsvcCppException = 0xE06D7363;
constexpr std::uint32_t kUncaughtCppException = 0xE0474343;
constexpr std::uint32_t kStackOverflow = 0xC00000FD;
constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kAbort = 0x40000015;  // what abort() ends with
constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;

// One record written by the stand-in tool: each key with its values in order.
using Record = std::map<std::string, std::vector<std::string>>;

struct Layout {
    std::wstring directory;
    std::wstring program;
};

// launcher.exe with the test engine and, unless `mode` is empty, the stand-in tool.
Layout LayOutLauncher(const std::wstring& label, const std::string& mode) {
    Layout setup{wintest::MakeTestDirectory(label), L""};
    setup.program = setup.directory + L"\\launcher.exe";
    CopyBuilt(L"launcher.exe", setup.program);
    CopyBuilt(L"test_engine.dll", setup.directory + L"\\dravencore.dll");
    if (!mode.empty()) {
        CopyBuilt(L"standin_dump_tool.exe", setup.directory + L"\\faultkeep.exe");
        wintest::WriteTextFile(setup.directory + L"\\standin-mode.txt", mode);
    }
    return setup;
}

std::vector<Record> ReadRecords(const std::wstring& directory) {
    std::vector<Record> records;
    for (const std::wstring& name : wintest::FileNames(directory, L"record-*.txt")) {
        Record record;
        if (FILE* file = _wfopen((directory + L"\\" + name).c_str(), L"r")) {
            for (char line[4096]; std::fgets(line, sizeof line, file) != nullptr;) {
                const std::string text(line, std::strcspn(line, "\n"));
                const std::size_t equals = text.find('=');
                record[text.substr(0, equals)].push_back(text.substr(equals + 1));
            }
            std::fclose(file);
        }
        records.push_back(record);
    }
    return records;
}

// The priority class each stand-in tool started with, one for each tool that started at all.
std::vector<std::uint32_t> StartedTools(const std::wstring& directory) {
    std::vector<std::uint32_t> priorities;
    for (const std::wstring& name : wintest::FileNames(directory, L"started-*.txt")) {
        unsigned long priority = 0;
        if (FILE* file = _wfopen((directory + L"\\" + name).c_str(), L"r")) {
            if (std::fscanf(file, "priority=%lx", &priority) != 1) {
                priority = 0;
            }
            std::fclose(file);
        }
        priorities.push_back(static_cast<std::uint32_t>(priority));
    }
    return priorities;
}

std::vector<std::uint8_t> ReadBytes(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        std::uint8_t chunk[65536];
        for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, file)) != 0;) {
            bytes.insert(bytes.end(), chunk, chunk + read);
        }
        std::fclose(file);
    }
    return bytes;
}

// The process id in the dump's misc information (MINIDUMP_MISC_INFO: size, flags, process id,
// valid with flag 1), when it has one.
std::optional<std::uint32_t> DumpedProcessId(const formats::minidump::Minidump& dump) {
    constexpr std::uint32_t kMiscInfoStream = 15;
    const formats::minidump::Stream* stream = dump.Find(kMiscInfoStream);
    if (stream == nullptr || stream->location.size < 12) {
        return std::nullopt;
    }
    const auto bytes = dump.Bytes(stream->location);
    if (!bytes) {
        return std::nullopt;
    }
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>((*bytes)[at] | (*bytes)[at + 1] << 8 |
                                          (*bytes)[at + 2] << 16 |
                                          static_cast<std::uint32_t>((*bytes)[at + 3]) << 24);
    };
    if ((u32(4) & 1) == 0) {
        return std::nullopt;
    }
    return u32(8);
}

// The thread ids the test engine printed before it crashed: "crashing: <id>[ <id>]".
std::vector<std::uint32_t> CrashingThreads(const std::string& output) {
    std::vector<std::uint32_t> ids;
    const std::size_t at = output.find("crashing: ");
    if (at != std::string::npos) {
        std::istringstream in(output.substr(at + 10));
        for (std::uint32_t id; in >> id;) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string HexNumber(unsigned long long value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string HexOf(const std::string& ascii) {
    return HexUnits(std::wstring(ascii.begin(), ascii.end()));
}

// Checks one record against the crash it came from.
void ExpectHandOff(const Record& record, std::uint32_t processId, std::uint32_t threadId,
                   std::uint32_t code) {
    ASSERT_EQ(record.at("argc"), std::vector<std::string>{"12"});
    const std::vector<std::string>& args = record.at("arg");
    ASSERT_EQ(args.size(), 12u);
    const std::wstring dumpDirectory = wintest::CrashDumpDirectory();
    ASSERT_FALSE(dumpDirectory.empty());
    EXPECT_EQ(args[0], HexOf("."));
    EXPECT_EQ(args[1], HexOf("-p"));
    EXPECT_EQ(args[2], HexOf(HexNumber(processId, "0x%llx")));
    EXPECT_EQ(args[3], HexOf("-c"));
    EXPECT_EQ(args[4], HexOf(HexNumber(threadId, "0x%llx")));
    EXPECT_EQ(args[6], HexOf("-e"));
    EXPECT_EQ(args[8], HexOf("-D"));
    EXPECT_EQ(args[9], HexOf("brivok"));
    EXPECT_EQ(args[10], HexOf("-d"));
    EXPECT_EQ(args[11], HexUnits(dumpDirectory));

    // The whole line, blank for blank: the address with every digit of a pointer in uppercase,
    // the directory quoted, one blank at the end.
    std::string address;
    for (std::size_t i = 0; i < args[5].size(); i += 5) {
        address += static_cast<char>(std::stoi(args[5].substr(i, 4), nullptr, 16));
    }
    ASSERT_EQ(address.size(), 2 + 2 * sizeof(void*)) << address;
    EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << address;
    std::string event;
    for (std::size_t i = 0; i < args[7].size(); i += 5) {
        event += static_cast<char>(std::stoi(args[7].substr(i, 4), nullptr, 16));
    }
    const std::string line = ". -p " + HexNumber(processId, "0x%llx") + " -c " +
                             HexNumber(threadId, "0x%llx") + " " + address + " -e " + event +
                             " -D brivok -d \"";
    EXPECT_EQ(record.at("cmdline").at(0),
              HexOf(line) + " " + HexUnits(dumpDirectory) + " " + HexOf("\" "));

    EXPECT_TRUE(IsCode(static_cast<std::uint32_t>(std::stoul(record.at("code").at(0), nullptr, 16)),
                       code))
        << record.at("code").at(0);
    EXPECT_EQ(record.at("event").at(0), "duplicated");
    EXPECT_EQ(record.at("stdout").at(0), "none");
}

TEST(CrashHandOff, AFaultAnywhereInTheProcessStartsTheDumpTool) {
    struct Case {
        const wchar_t* how;
        std::uint32_t code;
    };
    const Case cases[] = {
        {L"access-violation", kAccessViolation},
        {L"msvc-exception", kMsvcCppException},
        {L"thread", kAccessViolation},
        {L"stack-overflow", kStackOverflow},
        {L"thread-stack-overflow", kStackOverflow},
        {L"loader-lock-stack-overflow", kStackOverflow},
        {L"fiber-stack-overflow", kStackOverflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "crash " << std::string(c.how, c.how + wcslen(c.how)));
        const Layout setup = LayOutLauncher(c.how, "signal-exit");
        const Finished finished = wintest::Start(setup.program, {L"crash", c.how});
        ASSERT_FALSE(finished.timedOut);
        const std::vector<std::uint32_t> threads = CrashingThreads(finished.output);
        ASSERT_EQ(threads.size(), 1u) << finished.output;
        const std::vector<Record> records = ReadRecords(setup.directory);
        ASSERT_EQ(records.size(), 1u);
        ExpectHandOff(records[0], finished.processId, threads[0], c.code);
        EXPECT_TRUE(IsCode(finished.exitCode, c.code)) << std::hex << finished.exitCode;
    }
}

// The tool starts below normal priority, so that it does not compete with the machine's work.
// Wine ignores the class among CreateProcessW's flags: this engine has the launcher's
// CreateProcessW apply it, as Windows does, and then crashes.
TEST(CrashHandOff, TheToolStartsBelowNormalPriority) {
    const Layout setup = LayOutLauncher(L"priority", "signal-exit");
    CopyBuilt(L"creation_priority_engine.dll", setup.directory + L"\\dravencore.dll");
    const Finished finished = wintest::Start(setup.program, {L"crash"});
    ASSERT_FALSE(finished.timedOut);
    ASSERT_EQ(finished.output.rfind("crashing: ", 0), 0u) << finished.output;
    EXPECT_TRUE(IsCode(finished.exitCode, kAccessViolation)) << std::hex << finished.exitCode;
    EXPECT_EQ(StartedTools(setup.directory), std::vector<std::uint32_t>{kBelowNormalPriorityClass});
}

// The 32-bit build's allowance for the emulation: an illegal instruction stands in for a fault
// the processor raises, never for a code raised in software.
TEST(CrashCodes, AnIllegalInstructionStandsInOnlyForAProcessorFaultOnThe32BitBuild) {
    struct Case {
        std::uint32_t actual;
        std::uint32_t expected;
        bool on32Bit;
        bool on64Bit;
    };
    const Case cases[] = {
        {kAccessViolation, kAccessViolation, true, true},
        {kMsvcCppException, kMsvcCppException, true, true},
        {kIllegalInstruction, kAccessViolation, true, false},
        {kIllegalInstruction, kStackOverflow, true, false},
        {kIllegalInstruction, kMsvcCppException, false, false},
        {kIllegalInstruction, kUncaughtCppException, false, false},
        {kIllegalInstruction, kAbort, false, false},
        {kStackOverflow, kAccessViolation, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCode(c.actual, c.expected), sizeof(void*) == 4 ? c.on32Bit : c.on64Bit)
            << std::hex << c.actual << " for " << c.expected;
    }
}

TEST(CrashHandOff, TwoThreadsCrashingAtOnceStartTwoTools) {
    const Layout setup = LayOutLauncher(L"two-threads", "wait-for-2");
    const Finished finished = wintest::Start(setup.program, {L"crash", L"two-threads"});
    const std::vector<std::uint32_t> threads = CrashingThreads(finished.output);
    ASSERT_EQ(threads.size(), 2u) << finished.output;
    const std::vector<Record> records = ReadRecords(setup.directory);
    ASSERT_EQ(records.size(), 2u);
    const std::string firstThread = records[0].at("arg").at(4);
    const bool inOrder = firstThread == HexOf(HexNumber(threads[0], "0x%llx"));
    ExpectHandOff(records[0], finished.processId, threads[inOrder ? 0 : 1], kAccessViolation);
    ExpectHandOff(records[1], finished.processId, threads[inOrder ? 1 : 0], kAccessViolation);
    EXPECT_NE(records[0].at("arg").at(5), records[1].at("arg").at(5)) << "own exception record";
    EXPECT_NE(records[0].at("arg").at(7), records[1].at("arg").at(7)) << "own completion event";
}

// msvcrt puts SIGABRT's default action back before it calls the handler, and that default ends the
// process with exit code 3 at once. A second abort() on another thread while the first one's tool
// is at work must neither end the process under the tool nor start a tool of its own.
TEST(CrashHandOff, ASecondAbortLeavesTheFirstOnesHandOffToFinish) {
    const Layout setup = LayOutLauncher(L"two-aborts", "after-second-abort");
    const Finished finished = wintest::Start(setup.program, {L"crash", L"two-aborts"});
    ASSERT_FALSE(finished.timedOut);
    const std::vector<std::uint32_t> threads = CrashingThreads(finished.output);
    ASSERT_EQ(threads.size(), 2u) << finished.output;
    EXPECT_FALSE(wintest::FileNames(setup.directory, L"second-abort.txt").empty())
        << "the second thread aborted while the tool was at work";
    EXPECT_TRUE(IsCode(finished.exitCode, kAbort)) << std::hex << finished.exitCode;
    EXPECT_EQ(StartedTools(setup.directory).size(), 1u);
    const std::vector<Record> records = ReadRecords(setup.directory);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].at("code").at(0), "unreadable") << "the process ended under the tool";
    ExpectHandOff(records[0], finished.processId, threads[0], kAbort);
}

TEST(CrashHandOff, AnUncaughtCppExceptionOfTheLaunchersRuntimeIsHandedOff) {
    const std::wstring directory = wintest::MakeTestDirectory(L"uncaught");
    const std::wstring program = directory + L"\\uncaught_throw_host.exe";
    CopyBuilt(L"uncaught_throw_host.exe", program);
    CopyBuilt(L"standin_dump_tool.exe", directory + L"\\faultkeep.exe");
    const Finished finished = wintest::Start(program);
    const std::vector<Record> records = ReadRecords(directory);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(
        IsCode(static_cast<std::uint32_t>(std::stoul(records[0].at("code").at(0), nullptr, 16)),
               kUncaughtCppException))
        << records[0].at("code").at(0);
    EXPECT_EQ(records[0].at("arg").at(2), HexOf(HexNumber(finished.processId, "0x%llx")));
    EXPECT_TRUE(IsCode(finished.exitCode, kUncaughtCppException)) << std::hex << finished.exitCode;
}

// With the real dump tool: a stack overflow, on the main thread, on an engine thread or on one
// that holds the loader lock, ends with a minidump on disk.
TEST(CrashHandOff, AStackOverflowEndsInARealDump) {
    for (const wchar_t* how :
         {L"stack-overflow", L"thread-stack-overflow", L"loader-lock-stack-overflow"}) {
        SCOPED_TRACE(testing::Message() << std::string(how, how + wcslen(how)));
        const Layout setup = LayOutLauncher(how, "");
        CopyBuilt(L"faultkeep.exe", setup.directory + L"\\faultkeep.exe");
        const std::wstring dumps = wintest::CrashDumpDirectory();
        ASSERT_FALSE(dumps.empty());
        const std::set<std::wstring> before = wintest::FileNames(dumps, L"*.dmp");
        const Finished finished = wintest::Start(setup.program, {L"crash", how});
        ASSERT_FALSE(finished.timedOut);
        EXPECT_TRUE(IsCode(finished.exitCode, kStackOverflow)) << std::hex << finished.exitCode;
        const std::vector<std::uint32_t> threads = CrashingThreads(finished.output);
        ASSERT_EQ(threads.size(), 1u) << finished.output;
        const std::vector<std::wstring> added = wintest::NewFileNames(dumps, L"*.dmp", before);
        ASSERT_EQ(added.size(), 1u);

        // The dump of this very crash: named after its process and thread, whole, and the
        // exception in it on the thread that overflowed.
        const std::wstring name = added[0];
        const std::string tail = HexNumber(finished.processId, "-%llx") +
                                 HexNumber(threads[0], "-%llx") + ".dmp";
        EXPECT_EQ(HexUnits(name.substr(name.size() - std::min(name.size(), tail.size()))),
                  HexOf(tail));
        const formats::Result<formats::minidump::Minidump> dump =
            formats::minidump::Minidump::Parse(ReadBytes(dumps + L"\\" + name));
        ASSERT_TRUE(dump) << dump.error();
        EXPECT_EQ(formats::minidump::CheckWhole(*dump, threads[0]).error(), "");
        const formats::Result<formats::minidump::ExceptionInfo> exception = dump->Exception();
        ASSERT_TRUE(exception) << exception.error();
        EXPECT_EQ(exception->threadId, threads[0]);
        EXPECT_TRUE(IsCode(exception->code, kStackOverflow)) << std::hex << exception->code;
        EXPECT_EQ(DumpedProcessId(*dump), std::optional<std::uint32_t>(finished.processId));
    }
}

// A crash storm with the real dump tool: six threads fault at once, each hands off to a tool of its
// own, and the first tool to signal ends the process for all of them. Each crashing thread still
// gets its dump, whole and named after it, and no tool leaves a temporary file behind.
TEST(CrashHandOff, ACrashStormLeavesAWholeDumpOfEachCrashingThread) {
    const Layout setup = LayOutLauncher(L"storm", "");
    CopyBuilt(L"faultkeep.exe", setup.directory + L"\\faultkeep.exe");
    const std::wstring dumps = wintest::CrashDumpDirectory();
    ASSERT_FALSE(dumps.empty());
    const std::set<std::wstring> before = wintest::FileNames(dumps, L"*");
    const Finished finished = wintest::Start(setup.program, {L"crash", L"six-threads"});
    ASSERT_FALSE(finished.timedOut);
    EXPECT_TRUE(IsCode(finished.exitCode, kAccessViolation)) << std::hex << finished.exitCode;
    const std::vector<std::uint32_t> threads = CrashingThreads(finished.output);
    ASSERT_EQ(threads.size(), 6u) << finished.output;

    const std::vector<std::wstring> added = wintest::NewFileNames(dumps, L"*", before);
    EXPECT_EQ(added.size(), threads.size()) << "one file for each thread, no temporary one";
    for (const std::uint32_t thread : threads) {
        SCOPED_TRACE(testing::Message() << "thread " << thread);
        const std::string tail =
            HexNumber(finished.processId, "-%llx") + HexNumber(thread, "-%llx") + ".dmp";
        const auto named = std::find_if(added.begin(), added.end(), [&](const std::wstring& name) {
            return name.size() >= tail.size() &&
                   HexUnits(name.substr(name.size() - tail.size())) == HexOf(tail);
        });
        if (named == added.end()) {
            ADD_FAILURE() << "no dump of this thread";
            continue;
        }
        const formats::Result<formats::minidump::Minidump> dump =
            formats::minidump::Minidump::Parse(ReadBytes(dumps + L"\\" + *named));
        EXPECT_EQ(dump ? formats::minidump::CheckWhole(*dump, thread).error() : dump.error(), "");
    }
}

// Each of these would hold the crashing process for five minutes if the filter waited wrongly.
// The bound is far above a crash's own time, even emulated, and far below that wait.
TEST(CrashHandOff, TheCrashEndsAsSoonAsTheToolIsMissingExitsOrSignals) {
    constexpr ULONGLONG kBoundMs = 60000;
    struct Case {
        const char* mode;
        std::size_t toolsStarted;
        std::size_t records;
    };
    const Case cases[] = {{"", 0, 0}, {"exit-at-once", 1, 0}, {"signal-exit", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Layout setup = LayOutLauncher(L"ends", c.mode);
        const ULONGLONG start = ::GetTickCount64();
        const Finished finished = wintest::Start(setup.program, {L"crash", L"access-violation"});
        const ULONGLONG took = ::GetTickCount64() - start;
        ASSERT_FALSE(finished.timedOut);
        EXPECT_LT(took, kBoundMs);
        EXPECT_TRUE(IsCode(finished.exitCode, kAccessViolation)) << std::hex << finished.exitCode;
        EXPECT_EQ(StartedTools(setup.directory).size(), c.toolsStarted);
        EXPECT_EQ(ReadRecords(setup.directory).size(), c.records);
    }
}

// The launcher's standard output is a pipe here: it reaches end-of-file when the launcher ends
// only if the still-running tool inherited no handle of it.
TEST(CrashHandOff, AToolThatSignalsAndStaysDoesNotHoldTheCrashOrItsHandles) {
    const Layout setup = LayOutLauncher(L"stays", "signal-stay");
    const Finished finished = wintest::Start(setup.program, {L"crash", L"access-violation"});
    EXPECT_TRUE(IsCode(finished.exitCode, kAccessViolation)) << std::hex << finished.exitCode;
    const std::vector<Record> records = ReadRecords(setup.directory);
    ASSERT_EQ(records.size(), 1u);
    const auto toolId = static_cast<DWORD>(std::stoul(records[0].at("pid").at(0)));
    const HANDLE tool = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, toolId);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(::WaitForSingleObject(tool, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still running";
    ::TerminateProcess(tool, 0);
    ::CloseHandle(tool);
}

}  // namespace
