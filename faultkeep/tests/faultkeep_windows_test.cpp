// faultkeep.exe against live processes under the real Windows interfaces: a stand-in for a crashed
// process (dump_subject.exe) and a real crash through launcher.exe. Every dump written is read
// back with the minidump reader and must be whole.
//
// The FullVolume tests need the crash dump directory on a full volume, which
// full_volume_test.sh sets up; the plain run leaves them out.
#include "formats/minidump_reader.h"
#include "tests/windows/process_runner.h"

#include "platform/windows_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wintest::BinDirectory;

// What dump_subject.exe puts in its exception record.
constexpr std::uint32_t kSubjectCode = 0xE0FA0175;
constexpr std::uint64_t kSubjectParameter = 0x5EED;
constexpr std::uint32_t kAccessViolation = 0xC0000005;

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadAll(HANDLE handle) {
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (::ReadFile(handle, chunk, sizeof chunk, &read, nullptr) && read != 0) {
        bytes.append(chunk, read);
    }
    return bytes;
}

std::string ReadBinaryFile(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "";
    }
    const std::string bytes = ReadAll(file);
    ::CloseHandle(file);
    return bytes;
}

// Long enough for the slowest start under emulated 32-bit Wine; short against the test's limit.
constexpr DWORD kWaitLimitMs = 120000;
constexpr std::uint32_t kTimedOut = 0xDEAD7173;

// A started process whose standard output and error this test reads.
class Child {
public:
    // `argument0` comes first on the command line; "." is how the crash hand-off starts faultkeep.
    // A `priorityClass` other than 0 is the class it starts in: set while it is suspended, as
    // Wine ignores the class among CreateProcessW's flags.
    Child(const std::wstring& program, const std::vector<std::wstring>& arguments,
          const std::wstring& argument0 = L".", DWORD priorityClass = 0) {
        std::wstring commandLine = wintest::QuoteArgument(argument0);
        for (const std::wstring& argument : arguments) {
            commandLine += L" " + wintest::QuoteArgument(argument);
        }
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE outWrite = nullptr;
        HANDLE errWrite = nullptr;
        ::CreatePipe(&out_, &outWrite, &inheritable, 0);
        ::CreatePipe(&err_, &errWrite, &inheritable, 0);
        ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        PROCESS_INFORMATION process{};
        started_ = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                    priorityClass == 0 ? 0 : CREATE_SUSPENDED, nullptr, nullptr,
                                    &startup, &process) != FALSE;
        ::CloseHandle(outWrite);
        ::CloseHandle(errWrite);
        if (started_) {
            process_ = process.hProcess;
            if (priorityClass != 0) {
                started_ = ::SetPriorityClass(process_, priorityClass) &&
                           ::ResumeThread(process.hThread) != static_cast<DWORD>(-1);
            }
            ::CloseHandle(process.hThread);
        }
    }
    ~Child() {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 99);
            ::CloseHandle(process_);
        }
        ::CloseHandle(out_);
        ::CloseHandle(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }

    bool Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    // Whether it ended within `limitMs`; it keeps running otherwise.
    bool AwaitEnd(DWORD limitMs = kWaitLimitMs) const {
        return ::WaitForSingleObject(process_, limitMs) == WAIT_OBJECT_0;
    }

    // Its priority class now; 0 when that cannot be read.
    DWORD PriorityClass() const { return ::GetPriorityClass(process_); }

    // The first line on standard output, without its line break.
    std::string ReadLine() {
        std::string line;
        char unit = 0;
        DWORD read = 0;
        while (::ReadFile(out_, &unit, 1, &read, nullptr) && read == 1 && unit != '\n') {
            line += unit;
        }
        return line;
    }

    struct Ended {
        std::uint32_t exitCode;
        std::string out;
        std::string err;
    };

    // Waits for the end, at most `limitMs`; a process still running then is ended with
    // kTimedOut as its code, which no program here returns. Both outputs are short, well within
    // a pipe's buffer.
    Ended Wait(DWORD limitMs = kWaitLimitMs) {
        DWORD exitCode = kTimedOut;
        if (::WaitForSingleObject(process_, limitMs) == WAIT_OBJECT_0) {
            if (!::GetExitCodeProcess(process_, &exitCode)) {
                ADD_FAILURE() << "GetExitCodeProcess failed: error " << ::GetLastError();
                exitCode = kTimedOut;  // not the 0 of a success
            }
        } else {
            ::TerminateProcess(process_, kTimedOut);
            ::WaitForSingleObject(process_, kWaitLimitMs);
        }
        ::CloseHandle(process_);
        process_ = nullptr;
        return {exitCode, ReadAll(out_), ReadAll(err_)};
    }

private:
    bool started_ = false;
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
    HANDLE err_ = nullptr;
};

// dump_subject.exe, started and holding its event.
struct Subject {
    Subject() : child(BinDirectory() + L"\\dump_subject.exe", {}) {
        std::istringstream fields(child.ReadLine());
        fields >> processId >> threadId >> pointers >> event;
    }
    Child child;
    std::string processId;
    std::string threadId;
    std::string pointers;
    std::string event;
};

const std::wstring& Faultkeep() {
    static const std::wstring path = BinDirectory() + L"\\faultkeep.exe";
    return path;
}

std::vector<std::wstring> Arguments(const Subject& subject, const std::wstring& directory) {
    return {L"-p", Widen(subject.processId), L"-c", Widen(subject.threadId),
            Widen(subject.pointers), L"-e", Widen(subject.event), L"-D", L"brivok", L"-d",
            directory};
}

// The dump at `path` read back, when it is whole for a crash of `threadId`; else a test failure
// saying what is wrong.
std::optional<formats::minidump::Minidump> WholeDump(const std::wstring& path,
                                                     std::uint32_t threadId) {
    const std::string bytes = ReadBinaryFile(path);
    const formats::Result<formats::minidump::Minidump> dump =
        formats::minidump::Minidump::Parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::string damage =
        dump ? formats::minidump::CheckWhole(*dump, threadId).error() : dump.error();
    if (!damage.empty()) {
        ADD_FAILURE() << Narrow(path) << ": " << damage;
        return std::nullopt;
    }
    return *dump;
}

// What every dump of a crash of `threadId` holds besides its exception: the thread with its
// stack, this build's processor, and the crashed program among its modules.
void ExpectThreadStackSystemAndModule(const formats::minidump::Minidump& dump,
                                      std::uint32_t threadId, const std::string& program) {
    const auto threads = dump.Threads();
    ASSERT_TRUE(threads) << threads.error();
    const auto thread =
        std::find_if(threads->begin(), threads->end(),
                     [&](const formats::minidump::Thread& t) { return t.id == threadId; });
    ASSERT_NE(thread, threads->end());
    EXPECT_NE(thread->context.size, 0u);
    EXPECT_TRUE(dump.ReadMemory(thread->stackStart, 8).has_value()) << "the stack is captured";

    const auto system = dump.System();
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(system->processorArchitecture, sizeof(void*) == 8
                                                 ? formats::minidump::kArchitectureAmd64
                                                 : formats::minidump::kArchitectureX86);

    const auto modules = dump.Modules();
    ASSERT_TRUE(modules) << modules.error();
    const auto named = [&](const formats::minidump::Module& module) {
        return module.name.size() >= program.size() &&
               _stricmp(module.name.c_str() + module.name.size() - program.size(),
                        program.c_str()) == 0;
    };
    EXPECT_NE(std::find_if(modules->begin(), modules->end(), named), modules->end()) << program;
}

std::uint32_t ParseHex(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

// The stack pointer in the exception's context of a dump of a process of this build.
std::optional<std::uint64_t> ExceptionStackPointer(const formats::minidump::Minidump& dump) {
    const auto exception = dump.Exception();
    if (!exception) {
        return std::nullopt;
    }
    const std::size_t at = sizeof(void*) == 8 ? 0x98 : 0xC4;  // CONTEXT's Rsp, Esp
    const auto context = dump.Bytes(exception->context);
    if (!context || context->size() < at + sizeof(void*)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::memcpy(&value, context->data() + at, sizeof(void*));
    return value;
}

// Crashes that leave the crashing thread little or no stack, and an abort(), through the real
// launcher and the real faultkeep: the process ends with the crash's code, and its one dump names
// the crashing thread and that code, and holds the memory at the exception's stack pointer, found
// by address, which after a stack overflow dbghelp alone leaves out.
TEST(Faultkeep, EachCrashEndsTheProcessWithADumpThatHoldsTheFaultingStack) {
    const std::wstring directory = wintest::MakeTestDirectory(L"faulting stack");
    wintest::CopyBuilt(L"launcher.exe", directory + L"\\launcher.exe");
    wintest::CopyBuilt(L"faultkeep.exe", directory + L"\\faultkeep.exe");
    wintest::CopyBuilt(L"test_engine.dll", directory + L"\\dravencore.dll");
    const std::wstring dumps = wintest::CrashDumpDirectory();
    ASSERT_FALSE(dumps.empty());
    const struct {
        const wchar_t* how;
        std::uint32_t code;
    } cases[] = {
        {L"stack-overflow", 0xC00000FD},
        {L"thread-stack-overflow", 0xC00000FD},
        {L"fiber-stack-overflow", 0xC00000FD},
        {L"abort", 0x40000015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.how));
        const auto isCode = [&](std::uint32_t code) { return wintest::IsCode(code, c.code); };
        const std::set<std::wstring> before = wintest::FileNames(dumps, L"*");
        const wintest::Finished finished =
            wintest::Start(directory + L"\\launcher.exe", {L"crash", c.how});
        ASSERT_FALSE(finished.timedOut) << "the crash did not end";
        EXPECT_TRUE(isCode(finished.exitCode)) << std::hex << finished.exitCode;
        ASSERT_EQ(finished.output.rfind("crashing: ", 0), 0u) << finished.output;
        const auto threadId = static_cast<std::uint32_t>(std::stoul(finished.output.substr(10)));

        char pattern[48];
        std::snprintf(pattern, sizeof pattern, "brivok-*-%lx-%lx.dmp",
                      static_cast<unsigned long>(finished.processId),
                      static_cast<unsigned long>(threadId));
        const std::vector<std::wstring> added =
            wintest::NewFileNames(dumps, Widen(pattern), before);
        ASSERT_EQ(added.size(), 1u) << pattern;
        const std::optional<formats::minidump::Minidump> dump =
            WholeDump(dumps + L"\\" + added[0], threadId);
        ASSERT_TRUE(dump.has_value());
        EXPECT_TRUE(isCode(dump->Exception()->code)) << std::hex << dump->Exception()->code;
        const std::optional<std::uint64_t> stackPointer = ExceptionStackPointer(*dump);
        ASSERT_TRUE(stackPointer.has_value());
        EXPECT_TRUE(dump->ReadMemory(*stackPointer, 4 * sizeof(void*)).has_value())
            << "the stack at 0x" << std::hex << *stackPointer << " is in the dump";
        ExpectThreadStackSystemAndModule(*dump, threadId, "\\launcher.exe");
    }
}

TEST(Faultkeep, DumpsTheSubjectSignalsItsEventAndPrintsThePath) {
    const std::wstring directory = wintest::MakeTestDirectory(L"dump") + L"\\new dir\\Crash Dumps";
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    // Given with a trailing separator, which the printed path does not repeat.
    Child faultkeep(Faultkeep(), Arguments(subject, directory + L"\\"));
    ASSERT_TRUE(faultkeep.started());
    const Child::Ended ended = faultkeep.Wait();
    EXPECT_EQ(ended.exitCode, 0u) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(subject.child.Wait().exitCode, 0u) << "the subject's event was not signalled";

    const std::set<std::wstring> names = wintest::FileNames(directory, L"*");
    ASSERT_EQ(names.size(), 1u);
    const std::wstring name = *names.begin();
    EXPECT_EQ(ended.out, Narrow(directory + L"\\" + name) + "\r\n");
    const std::wstring suffix = L"-" + Widen(subject.processId.substr(2)) + L"-" +
                                Widen(subject.threadId.substr(2)) + L".dmp";
    EXPECT_EQ(name.rfind(L"brivok-", 0), 0u) << Narrow(name);
    EXPECT_EQ(name.substr(name.size() - std::min(name.size(), suffix.size())), suffix)
        << Narrow(name);

    const std::optional<formats::minidump::Minidump> dump =
        WholeDump(directory + L"\\" + name, ParseHex(subject.threadId));
    ASSERT_TRUE(dump.has_value());
    const auto exception = dump->Exception();
    EXPECT_EQ(exception->code, kSubjectCode);
    EXPECT_EQ(exception->parameterCount, 1u);
    EXPECT_EQ(exception->parameters[0], kSubjectParameter);
    ExpectThreadStackSystemAndModule(*dump, ParseHex(subject.threadId), "\\dump_subject.exe");
    // The header records the dump's type: on the 64-bit build the fullest, with unloaded modules,
    // indirectly referenced memory and thread information. Wine's dbghelp writes no list of
    // unloaded modules whatever the type asks, so a type without them shows only here.
    if (sizeof(void*) == 8) {
        EXPECT_EQ(dump->header().flags, 0x1060u);
    }
}

// "brivok-<UTC time of `when`>-<pid>-<tid>.dmp", written here from the naming rule rather than
// taken from faultkeep, so that the rule itself is checked.
std::wstring DumpName(const SYSTEMTIME& when, const std::string& processId,
                      const std::string& threadId) {
    char name[96];
    std::snprintf(name, sizeof name, "brivok-%04u%02u%02uT%02u%02u%02uZ-%s-%s.dmp", when.wYear,
                  when.wMonth, when.wDay, when.wHour, when.wMinute, when.wSecond,
                  processId.substr(2).c_str(), threadId.substr(2).c_str());
    return Widen(name);
}

SYSTEMTIME SecondsFrom(const SYSTEMTIME& start, int seconds) {
    FILETIME file;
    ::SystemTimeToFileTime(&start, &file);
    ULARGE_INTEGER ticks;
    ticks.LowPart = file.dwLowDateTime;
    ticks.HighPart = file.dwHighDateTime;
    ticks.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(seconds) * 10000000LL);
    file.dwLowDateTime = ticks.LowPart;
    file.dwHighDateTime = ticks.HighPart;
    SYSTEMTIME moved;
    ::FileTimeToSystemTime(&file, &moved);
    return moved;
}

TEST(Faultkeep, NeverOverwritesADumpOfTheSameSecond) {
    const std::wstring directory = wintest::MakeTestDirectory(L"taken");
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    // Taken names for every second faultkeep may run in: fewer than it keeps, so that
    // retention leaves them all.
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    std::vector<std::wstring> taken;
    for (int second = -1; second <= 15; ++second) {
        taken.push_back(DumpName(SecondsFrom(now, second), subject.processId, subject.threadId));
        wintest::WriteTextFile(directory + L"\\" + taken.back(), "earlier");
    }
    Child faultkeep(Faultkeep(), Arguments(subject, directory));
    const Child::Ended ended = faultkeep.Wait();
    ASSERT_EQ(ended.exitCode, 0u) << ended.err;

    for (const std::wstring& name : taken) {
        EXPECT_EQ(ReadBinaryFile(directory + L"\\" + name), "earlier") << Narrow(name);
    }
    std::set<std::wstring> added = wintest::FileNames(directory, L"*");
    for (const std::wstring& name : taken) {
        added.erase(name);
    }
    ASSERT_EQ(added.size(), 1u);
    const std::wstring written = *added.begin();
    EXPECT_EQ(ended.out, Narrow(directory + L"\\" + written) + "\r\n");
    const std::wstring plain = written.substr(0, written.size() - 6) + L".dmp";  // without -2
    EXPECT_EQ(written.substr(written.size() - 6), L"-2.dmp");
    EXPECT_NE(std::find(taken.begin(), taken.end(), plain), taken.end()) << Narrow(written);
    EXPECT_TRUE(WholeDump(directory + L"\\" + written, ParseHex(subject.threadId)).has_value());
}

TEST(Faultkeep, ADumpDirectoryOf240CharactersGetsItsDump) {
    // Beyond 260 characters with the dump's name (and near it with the directory's own files),
    // where only the long path form reaches.
    std::wstring directory = wintest::MakeTestDirectory(L"long");
    while (directory.size() + 1 + 40 + 1 + 10 <= 240) {
        directory += L"\\" + std::wstring(40, L'd');
    }
    directory += L"\\" + std::wstring(240 - directory.size() - 1, L'e');
    ASSERT_EQ(directory.size(), 240u);
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    Child faultkeep(Faultkeep(), Arguments(subject, directory));
    const Child::Ended ended = faultkeep.Wait();
    ASSERT_EQ(ended.exitCode, 0u) << ended.err;
    EXPECT_EQ(subject.child.Wait().exitCode, 0u) << "the subject's event was not signalled";

    const std::wstring longForm = L"\\\\?\\" + directory;
    const std::set<std::wstring> names = wintest::FileNames(longForm, L"*");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(ended.out, Narrow(directory + L"\\" + *names.begin()) + "\r\n");
    EXPECT_GT(directory.size() + 1 + names.begin()->size(), 260u);
    EXPECT_TRUE(WholeDump(longForm + L"\\" + *names.begin(), ParseHex(subject.threadId)));
}

TEST(Faultkeep, KeepsTheNewest20OfItsOwnDumpsAndTouchesNothingElse) {
    const std::wstring directory = wintest::MakeTestDirectory(L"retention");
    std::vector<std::wstring> dumps;  // oldest first
    for (int day = 1; day <= 25; ++day) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-202001%02dT000000Z-1f4-a.dmp",
                      day % 2 == 0 ? "BRIVOK" : "brivok", day);
        dumps.push_back(Widen(name));
        wintest::WriteTextFile(directory + L"\\" + dumps.back(), "old dump");
    }
    const std::vector<std::wstring> others = {
        L"other-20000101T000000Z-1f4-a.dmp", L"brivok-20000101T000000Z-1f4-a.dmp.tmp",
        L"brivok-20000101T000000Z-1f4-a.txt", L"notes.txt"};
    for (const std::wstring& name : others) {
        wintest::WriteTextFile(directory + L"\\" + name, "not a dump of ours");
    }
    const std::wstring folder = L"brivok-19990101T000000Z-1f4-a.dmp";
    wintest::CreateDirectories(directory + L"\\" + folder);

    Subject subject;
    ASSERT_TRUE(subject.child.started());
    Child faultkeep(Faultkeep(), Arguments(subject, directory));
    const Child::Ended ended = faultkeep.Wait();
    ASSERT_EQ(ended.exitCode, 0u) << ended.err;

    std::set<std::wstring> expected(dumps.begin() + 6, dumps.end());  // the 19 newest old ones
    expected.insert(others.begin(), others.end());
    expected.insert(folder);
    std::set<std::wstring> remaining = wintest::FileNames(directory, L"*");
    const std::wstring written = Widen(
        ended.out.substr(ended.out.rfind('\\') + 1, ended.out.size() - 3 - ended.out.rfind('\\')));
    EXPECT_EQ(remaining.erase(written), 1u) << ended.out;
    EXPECT_EQ(remaining, expected);
    for (const std::wstring& name : others) {
        EXPECT_EQ(ReadBinaryFile(directory + L"\\" + name), "not a dump of ours") << Narrow(name);
    }
}

TEST(Faultkeep, EachBadCommandLineGetsItsLineAndCodeAndWritesNothing) {
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    const std::wstring base = wintest::MakeTestDirectory(L"bad");
    const std::wstring blocker = base + L"\\a file";
    wintest::WriteTextFile(blocker, "in the way");
    const std::wstring pointerDigits(sizeof(void*) * 2, L'F');
    struct Case {
        const char* label;
        std::size_t position;  // of the replaced argument; kNone for none, kDrop to drop the last
        std::wstring value;
        std::uint32_t exitCode;
        std::string errorStart;  // the line on standard error starts with this
    };
    constexpr std::size_t kNone = 100;
    constexpr std::size_t kDrop = 101;
    const std::string count = "faultkeep: expected 11 arguments after the program name, got ";
    const Case cases[] = {
        {"missing", kDrop, L"", 2, count + "10 (try --help)\r\n"},
        {"wrong option", 7, L"-T", 3, "faultkeep: argument 8 must be -D, not \"-T\"\r\n"},
        {"not hex", 1, L"0x1z", 4,
         "faultkeep: process id \"0x1z\" is not 0x and hex digits fitting 32 bits\r\n"},
        {"address too wide", 4, L"0x1" + pointerDigits, 4,
         "faultkeep: exception pointers address \"0x1" + Narrow(pointerDigits) +
             "\" is not 0x and hex digits fitting " + std::to_string(sizeof(void*) * 8) +
             " bits\r\n"},
        {"bad tag", 8, L"a.b", 5,
         "faultkeep: product tag \"a.b\" is not 1 to 64 letters, digits or underscores\r\n"},
        {"no such process", 1, L"0xfffffff0", 6,
         "faultkeep: cannot open process 0xfffffff0: error "},
        {"no such handle", 6, L"0xfff0", 7,
         "faultkeep: cannot duplicate event handle 0xfff0 from process " + subject.processId +
             ": error "},
        {"directory under a file", 10, blocker + L"\\dumps", 8,
         "faultkeep: cannot create the dump directory \"" + Narrow(blocker) + "\\dumps\": error "},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::wstring directory = base + L"\\dumps " + std::to_wstring(++index);
        std::vector<std::wstring> arguments = Arguments(subject, directory);
        if (c.position == kDrop) {
            arguments.pop_back();
        } else if (c.position != kNone) {
            arguments[c.position] = c.value;
        }
        Child faultkeep(Faultkeep(), arguments);
        const Child::Ended ended = faultkeep.Wait();
        EXPECT_EQ(ended.exitCode, c.exitCode) << c.label << ": " << ended.err;
        EXPECT_EQ(ended.err.substr(0, c.errorStart.size()), c.errorStart) << c.label;
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << c.label;
        EXPECT_EQ(ended.err.substr(ended.err.size() - std::min<std::size_t>(2, ended.err.size())),
                  "\r\n")
            << c.label;
        EXPECT_EQ(ended.out, "") << c.label;
        EXPECT_FALSE(Exists(directory)) << c.label;
    }
    EXPECT_EQ(wintest::FileNames(base, L"*"), std::set<std::wstring>{L"a file"});
    // Only the last case got as far as the event: it is signalled although no dump was written.
    EXPECT_EQ(subject.child.Wait().exitCode, 0u);
}

// Started below normal, as the crash hand-off starts it, it dumps at normal priority and goes
// back before it ends: the test watches it for as long as it runs, and a dump takes far longer
// than one look; an ended process keeps the class it last had.
TEST(Faultkeep, StartedBelowNormalItDumpsAtNormalPriority) {
    const std::wstring directory = wintest::MakeTestDirectory(L"priority");
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    Child faultkeep(Faultkeep(), Arguments(subject, directory), L".", BELOW_NORMAL_PRIORITY_CLASS);
    ASSERT_TRUE(faultkeep.started());
    bool sawNormal = false;
    while (!sawNormal && faultkeep.Running()) {
        sawNormal = faultkeep.PriorityClass() == NORMAL_PRIORITY_CLASS;
    }
    ASSERT_TRUE(faultkeep.AwaitEnd());
    EXPECT_EQ(faultkeep.PriorityClass(), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
    const Child::Ended ended = faultkeep.Wait();
    EXPECT_EQ(ended.exitCode, 0u) << ended.err;
    EXPECT_TRUE(sawNormal) << "never at normal priority while it ran";
}

TEST(Faultkeep, HelpPrintsTheUsageOnOutputAndNoArgumentsOnErrorWithAFailure) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::uint32_t exitCode;
        bool onError;
    };
    const Case cases[] = {{{}, 1, true}, {{L"--help"}, 0, false}};
    for (const Case& c : cases) {
        Child faultkeep(Faultkeep(), c.arguments, L"faultkeep");
        const Child::Ended ended = faultkeep.Wait();
        EXPECT_EQ(ended.exitCode, c.exitCode);
        const std::string& usage = c.onError ? ended.err : ended.out;
        EXPECT_EQ(usage.rfind("faultkeep writes a minidump", 0), 0u) << usage;
        EXPECT_NE(usage.find("-p 0x<pid> -c 0x<tid>"), std::string::npos) << usage;
        EXPECT_EQ(c.onError ? ended.out : ended.err, "");
    }
}

TEST(Faultkeep, ACrashThroughTheLauncherLeavesOneDumpNamingTheThreadAndTheFault) {
    const std::wstring directory = wintest::MakeTestDirectory(L"launcher crash");
    wintest::CopyBuilt(L"launcher.exe", directory + L"\\launcher.exe");
    wintest::CopyBuilt(L"faultkeep.exe", directory + L"\\faultkeep.exe");
    wintest::CopyBuilt(L"test_engine.dll", directory + L"\\dravencore.dll");
    const std::wstring dumps = wintest::CrashDumpDirectory();
    ASSERT_FALSE(dumps.empty());
    const std::set<std::wstring> before = wintest::FileNames(dumps, L"*");

    const wintest::Finished finished =
        wintest::Start(directory + L"\\launcher.exe", {L"crash", L"access-violation"});
    ASSERT_EQ(finished.output.rfind("crashing: ", 0), 0u) << finished.output;
    const std::uint32_t threadId =
        static_cast<std::uint32_t>(std::stoul(finished.output.substr(10)));

    const std::vector<std::wstring> added = wintest::NewFileNames(dumps, L"*", before);
    ASSERT_EQ(added.size(), 1u);
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%lx.dmp", static_cast<unsigned long>(threadId));
    EXPECT_EQ(added[0].rfind(L"brivok-", 0), 0u) << Narrow(added[0]);
    EXPECT_EQ(added[0].substr(added[0].size() - std::strlen(tail)), Widen(tail));

    const std::optional<formats::minidump::Minidump> dump =
        WholeDump(dumps + L"\\" + added[0], threadId);
    ASSERT_TRUE(dump.has_value());
    const std::uint32_t code = dump->Exception()->code;
    EXPECT_TRUE(wintest::IsCode(code, kAccessViolation)) << std::hex << code;
    ExpectThreadStackSystemAndModule(*dump, threadId, "\\launcher.exe");
}

// The crash dump directory on a volume of one 4 KiB page, as full_volume_test.sh mounts it: a
// dump's header and directory fit, its streams do not.
class FullVolume : public ::testing::Test {
protected:
    void SetUp() override {
        dumps_ = wintest::CrashDumpDirectory();
        ASSERT_FALSE(dumps_.empty());
        const std::wstring probe = dumps_ + L"\\probe";
        const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create a file in " << Narrow(dumps_);
        const std::vector<char> bytes(8192, 'x');
        DWORD written = 0;
        const bool fitted = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                        &written, nullptr) &&
                            written == bytes.size();
        ::CloseHandle(file);
        ::DeleteFileW(probe.c_str());
        ASSERT_FALSE(fitted) << Narrow(dumps_) << " is not on a full volume: "
                             << "run these tests through full_volume_test.sh";
        ASSERT_EQ(wintest::FileNames(dumps_, L"*"), std::set<std::wstring>{});
    }

    std::wstring dumps_;
};

TEST_F(FullVolume, FaultkeepEndsWithTheDumpFailedCodeLeavesNothingAndStillSignals) {
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    Child faultkeep(Faultkeep(), Arguments(subject, dumps_));
    const Child::Ended ended = faultkeep.Wait();
    EXPECT_EQ(ended.exitCode, 9u) << ended.err;
    const std::string start =
        "faultkeep: cannot write the dump of process " + subject.processId + ": dump type 0x0: ";
    EXPECT_EQ(ended.err.substr(0, start.size()), start) << ended.err;
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(subject.child.Wait().exitCode, 0u) << "the subject's event was not signalled";
    EXPECT_EQ(wintest::FileNames(dumps_, L"*"), std::set<std::wstring>{});
}

TEST_F(FullVolume, ACrashThroughTheLauncherEndsPromptlyAndLeavesNothing) {
    const std::wstring directory = wintest::MakeTestDirectory(L"full volume crash");
    wintest::CopyBuilt(L"launcher.exe", directory + L"\\launcher.exe");
    wintest::CopyBuilt(L"faultkeep.exe", directory + L"\\faultkeep.exe");
    wintest::CopyBuilt(L"test_engine.dll", directory + L"\\dravencore.dll");
    const ULONGLONG start = ::GetTickCount64();
    Child launcher(directory + L"\\launcher.exe", {L"crash", L"access-violation"},
                   directory + L"\\launcher.exe");
    ASSERT_TRUE(launcher.started());
    const Child::Ended ended = launcher.Wait();
    const ULONGLONG took = ::GetTickCount64() - start;
    // The crash hand-off waits five minutes for a dump tool that neither signals nor ends; one
    // that fails its dump must end the crash at once. The bound is far above a crash's own time,
    // even emulated, and far below that wait.
    EXPECT_LT(took, 60000u);
    EXPECT_TRUE(wintest::IsCode(ended.exitCode, kAccessViolation)) << std::hex << ended.exitCode;
    EXPECT_EQ(ended.out.rfind("crashing: ", 0), 0u) << ended.out;
    EXPECT_EQ(wintest::FileNames(dumps_, L"*"), std::set<std::wstring>{});
}

}  // namespace
