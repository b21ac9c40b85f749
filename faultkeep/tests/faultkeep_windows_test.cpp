// faultkeep.exe against live processes under the real Windows interfaces: a stand-in for a crashed
// process (dump_subject.exe) and a real crash through launcher.exe.
#include "tests/windows/process_runner.h"

#include "platform/windows_api.h"

#include <dbghelp.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wintest::BinDirectory;

// What dump_subject.exe puts in its exception record.
constexpr std::uint32_t kSubjectCode = 0xE0FA0175;
constexpr std::uint64_t kSubjectParameter = 0x5EED;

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

// A started process whose standard output and error this test reads.
class Child {
public:
    Child(const std::wstring& program, const std::vector<std::wstring>& arguments) {
        std::wstring commandLine = L".";  // as the crash hand-off starts faultkeep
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
        started_ = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                    nullptr, nullptr, &startup, &process) != FALSE;
        ::CloseHandle(outWrite);
        ::CloseHandle(errWrite);
        if (started_) {
            ::CloseHandle(process.hThread);
            process_ = process.hProcess;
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

    // Waits for the end. Both outputs are short, well within a pipe's buffer.
    Ended Wait() {
        ::WaitForSingleObject(process_, INFINITE);
        DWORD exitCode = 0;
        ::GetExitCodeProcess(process_, &exitCode);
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

// What a minidump's header, thread list and exception stream say.
struct DumpFacts {
    bool isMinidump = false;
    std::set<std::uint32_t> streams;
    std::vector<std::uint32_t> threads;
    bool hasException = false;
    std::uint32_t exceptionThread = 0;
    std::uint32_t exceptionCode = 0;
    std::uint32_t parameterCount = 0;
    std::uint64_t firstParameter = 0;
};

// "MDMP" as the file's first four bytes read little-endian.
constexpr ULONG32 kMinidumpSignature = 0x504D444D;

template <typename T>
bool ReadAt(const std::string& bytes, std::uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

DumpFacts ReadDump(const std::wstring& path) {
    const std::string bytes = ReadBinaryFile(path);
    DumpFacts facts;
    MINIDUMP_HEADER header;
    if (!ReadAt(bytes, 0, header) || header.Signature != kMinidumpSignature) {
        return facts;
    }
    facts.isMinidump = true;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry;
        if (!ReadAt(bytes, header.StreamDirectoryRva + std::uint64_t{i} * sizeof entry, entry)) {
            break;
        }
        facts.streams.insert(entry.StreamType);
        const RVA at = entry.Location.Rva;
        if (entry.StreamType == ThreadListStream) {
            ULONG32 count = 0;
            MINIDUMP_THREAD thread;
            for (ULONG32 t = 0; ReadAt(bytes, at, count) && t < count &&
                                ReadAt(bytes, at + 4 + std::uint64_t{t} * sizeof thread, thread);
                 ++t) {
                facts.threads.push_back(thread.ThreadId);
            }
        }
        MINIDUMP_EXCEPTION_STREAM exception;
        if (entry.StreamType == ExceptionStream && ReadAt(bytes, at, exception)) {
            facts.hasException = true;
            facts.exceptionThread = exception.ThreadId;
            facts.exceptionCode = exception.ExceptionRecord.ExceptionCode;
            facts.parameterCount = exception.ExceptionRecord.NumberParameters;
            facts.firstParameter = exception.ExceptionRecord.ExceptionInformation[0];
        }
    }
    return facts;
}

std::uint32_t ParseHex(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

TEST(Faultkeep, DumpsTheSubjectSignalsItsEventAndPrintsThePath) {
    const std::wstring directory = wintest::MakeTestDirectory(L"dump") + L"\\new dir\\Crash Dumps";
    Subject subject;
    ASSERT_TRUE(subject.child.started());
    Child faultkeep(Faultkeep(), Arguments(subject, directory));
    ASSERT_TRUE(faultkeep.started());
    const Child::Ended ended = faultkeep.Wait();
    EXPECT_EQ(ended.exitCode, 0u) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(subject.child.Wait().exitCode, 0u) << "the subject's event was not signalled";

    const std::set<std::wstring> names = wintest::FileNames(directory, L"*");
    ASSERT_EQ(names.size(), 1u);
    const std::wstring name = *names.begin();
    EXPECT_EQ(ended.out, Narrow(directory + L"\\" + name) + "\r\n");
    const std::wstring suffix =
        L"-" + Widen(subject.processId.substr(2)) + L"-" + Widen(subject.threadId.substr(2)) + L".dmp";
    EXPECT_EQ(name.rfind(L"brivok-", 0), 0u) << Narrow(name);
    EXPECT_EQ(name.substr(name.size() - std::min(name.size(), suffix.size())), suffix) << Narrow(name);

    const DumpFacts facts = ReadDump(directory + L"\\" + name);
    ASSERT_TRUE(facts.isMinidump);
    ASSERT_TRUE(facts.hasException);
    EXPECT_EQ(facts.exceptionThread, ParseHex(subject.threadId));
    EXPECT_EQ(facts.exceptionCode, kSubjectCode);
    EXPECT_EQ(facts.parameterCount, 1u);
    EXPECT_EQ(facts.firstParameter, kSubjectParameter);
    EXPECT_TRUE(facts.streams.count(ModuleListStream));
    EXPECT_NE(std::find(facts.threads.begin(), facts.threads.end(), ParseHex(subject.threadId)),
              facts.threads.end());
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
    EXPECT_TRUE(ReadDump(directory + L"\\" + written).isMinidump);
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
    const std::wstring written =
        Widen(ended.out.substr(ended.out.rfind('\\') + 1, ended.out.size() - 3 - ended.out.rfind('\\')));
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
        {"no such process", 1, L"0xfffffff0", 6, "faultkeep: cannot open process 0xfffffff0: error "},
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

TEST(Faultkeep, NoArgumentsOrHelpPrintsTheUsage) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::uint32_t exitCode;
    };
    const Case cases[] = {{{}, 1}, {{L"--help"}, 0}};
    for (const Case& c : cases) {
        Child faultkeep(Faultkeep(), c.arguments);
        const Child::Ended ended = faultkeep.Wait();
        EXPECT_EQ(ended.exitCode, c.exitCode);
        EXPECT_EQ(ended.out.rfind("faultkeep writes a minidump", 0), 0u) << ended.out;
        EXPECT_NE(ended.out.find("-p 0x<pid> -c 0x<tid>"), std::string::npos) << ended.out;
        EXPECT_EQ(ended.err, "");
    }
}

std::wstring CrashDumpsDirectory() {
    wchar_t localAppData[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  localAppData))) {
        return L"";
    }
    return std::wstring(localAppData) + L"\\Quorsa\\Tiv\\CrashDumps";
}

TEST(Faultkeep, ACrashThroughTheLauncherLeavesOneDumpNamingTheThreadAndTheFault) {
    const std::wstring directory = wintest::MakeTestDirectory(L"launcher crash");
    wintest::CopyBuilt(L"launcher.exe", directory + L"\\launcher.exe");
    wintest::CopyBuilt(L"faultkeep.exe", directory + L"\\faultkeep.exe");
    wintest::CopyBuilt(L"test_engine.dll", directory + L"\\dravencore.dll");
    const std::wstring dumps = CrashDumpsDirectory();
    ASSERT_FALSE(dumps.empty());
    const std::set<std::wstring> before = wintest::FileNames(dumps, L"*");

    const wintest::Finished finished =
        wintest::Start(directory + L"\\launcher.exe", {L"crash", L"access-violation"});
    ASSERT_EQ(finished.output.rfind("crashing: ", 0), 0u) << finished.output;
    const std::uint32_t threadId =
        static_cast<std::uint32_t>(std::stoul(finished.output.substr(10)));

    std::vector<std::wstring> added;
    for (const std::wstring& name : wintest::FileNames(dumps, L"*")) {
        if (before.count(name) == 0) {
            added.push_back(name);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%lx.dmp", static_cast<unsigned long>(threadId));
    EXPECT_EQ(added[0].rfind(L"brivok-", 0), 0u) << Narrow(added[0]);
    EXPECT_EQ(added[0].substr(added[0].size() - std::strlen(tail)), Widen(tail));

    const DumpFacts facts = ReadDump(dumps + L"\\" + added[0]);
    ASSERT_TRUE(facts.isMinidump);
    ASSERT_TRUE(facts.hasException);
    EXPECT_EQ(facts.exceptionThread, threadId);
    // Under the CPU emulation that runs 32-bit Wine here, a fault arrives as an illegal
    // instruction.
    EXPECT_TRUE(facts.exceptionCode == 0xC0000005u ||
                (sizeof(void*) == 4 && facts.exceptionCode == 0xC000001Du))
        << std::hex << facts.exceptionCode;
    EXPECT_NE(std::find(facts.threads.begin(), facts.threads.end(), threadId), facts.threads.end());
}

}  // namespace
