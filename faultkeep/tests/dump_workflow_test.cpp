#include "faultkeep/dump_workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "faultkeep/decoded_dump.h"
#include "faultkeep/other_tools.h"
#include "faultkeep/priority.h"
#include "faultkeep/temporary_dump.h"
#include "faultkeep/tests/fake_tool_platform.h"
#include "faultkeep/tests/truthful_dump.h"

namespace faultkeep {
namespace {

using testing::FakeToolPlatform;
using testing::kHeldStackEnd;
using testing::kModuleSize;
using testing::kStackPointer;
using testing::Truthful;

constexpr std::uint32_t kProcessId = 0x1f4;
const std::wstring kDirectory = L"C:\\dumps";
const std::wstring kOpened = L"\\\\?\\C:\\dumps";
const std::wstring kName = L"brivok-20261215T061500Z-1f4-1a2c.dmp";
const std::wstring kTemporary = kName + L".tmp";

DumpRequest Request() {
    return DumpRequest{kProcessId, formats::testing::kCrashingThread, 0x22fd00, 0x1cc, L"brivok",
                       kDirectory};
}

// A crash of an x64 process that started before the tool, whose dbghelp writes the truthful dump
// of crash_facts' tests, on a drive without the dump directory yet.
void ScriptCrash(FakeToolPlatform& platform) {
    platform.directories = {L"\\\\?\\C:"};
    platform.process.exception = {formats::testing::kExceptionCode,
                                  formats::testing::kExceptionAddress, kStackPointer, 8};
    platform.process.regionEnd = kHeldStackEnd;
    platform.process.mainModule = {formats::testing::kModuleBase, kModuleSize};
    platform.process.dump = Truthful(8).bytes;
}

std::set<std::wstring> FileNames(const FakeToolPlatform& platform) {
    std::set<std::wstring> names;
    for (const FoundFile& file : platform.ListFiles(kOpened)) {
        names.insert(file.name);
    }
    return names;
}

std::vector<std::string> Without(std::vector<std::string> calls, const std::string& call) {
    calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
    return calls;
}

TEST(DumpCrash, WritesAsideChecksPublishesThenSignalsAtNormalPriority) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    EXPECT_EQ(DumpCrash(Request(), platform), 0)
        << std::string(platform.err.begin(), platform.err.end());
    EXPECT_EQ(platform.out, kDirectory + L"\\" + kName + L"\n");
    EXPECT_EQ(platform.err, L"");
    EXPECT_EQ(FileNames(platform), std::set<std::wstring>{kName});
    EXPECT_EQ(platform.files[kOpened + L"\\" + kName], Truthful(8).bytes);
    EXPECT_EQ(platform.calls,
              (std::vector<std::string>{"event taken", "dump written", "read back", "renamed",
                                        "marked", "signalled", "process closed", "reports sent"}));
    EXPECT_EQ(platform.prioritiesSet,
              (std::vector<std::uint32_t>{kNormalPriorityClass, kBelowNormalPriorityClass}));
}

// dbghelp saved only a little stack around the exception's stack pointer (as after an overflow,
// when it saves the hand-off's own stack): the rest of the faulting stack, up to the end of its
// committed region, is read from the process, only what is missing, and added.
TEST(DumpCrash, AddsTheFaultingStackUpToTheEndOfItsRegionToADumpThatHoldsABlockAtItsPointer) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    const std::uint64_t regionEnd = kStackPointer + 0x10000;
    platform.process.regionEnd = regionEnd;
    platform.process.memoryStart = formats::testing::kStackStart;
    platform.process.memory.resize(regionEnd - formats::testing::kStackStart);
    for (std::size_t i = 0; i < platform.process.memory.size(); ++i) {
        platform.process.memory[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(DumpCrash(Request(), platform), 0)
        << std::string(platform.err.begin(), platform.err.end());

    const auto dump = DecodedDump::Parse(platform.files[kOpened + L"\\" + kName]);
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_TRUE(dump->dump().Holds({kStackPointer, regionEnd}));
    const auto added = dump->dump().ReadMemory(kHeldStackEnd, regionEnd - kHeldStackEnd);
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(
        std::equal(added->begin(), added->end(),
                   platform.process.memory.begin() +
                       static_cast<std::ptrdiff_t>(kHeldStackEnd - formats::testing::kStackStart)));
    const std::pair<std::uint64_t, std::size_t> stackRead{kHeldStackEnd, regionEnd - kHeldStackEnd};
    EXPECT_EQ(std::count_if(platform.memoryReads.begin(), platform.memoryReads.end(),
                            [&](const auto& read) { return read.first < regionEnd; }),
              1)
        << "one read of the stack";
    EXPECT_NE(std::find(platform.memoryReads.begin(), platform.memoryReads.end(), stackRead),
              platform.memoryReads.end())
        << "only what the dump lacked";
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "read back"), 2)
        << "once after dbghelp, once after the one amendment";
}

TEST(DumpCrash, EachFailureEndsWithItsCodeAndLineAndLeavesNoTemporaryFile) {
    const std::wstring temporary = kDirectory + L"\\" + kTemporary;
    const std::wstring final = kDirectory + L"\\" + kName;
    const struct {
        const char* name;
        std::function<void(FakeToolPlatform&)> script;
        int code;
        std::wstring err;  // without "faultkeep: " and the line break
        bool signalled;
        std::set<std::wstring> left;  // in the dump directory
    } cases[] = {
        {"no such process",
         [](FakeToolPlatform& p) { p.openProcessError = 87; },
         6,
         L"cannot open process 0x1f4: error 87",
         false,
         {}},
        {"its start unknown",
         [](FakeToolPlatform& p) { p.startTimeError = 5; },
         6,
         L"cannot read when process 0x1f4 started: error 5",
         false,
         {}},
        {"a younger process without the crashing thread",
         [](FakeToolPlatform& p) { p.process.startTime = p.startTime + 1; },
         11,
         L"process 0x1f4 started after faultkeep and has no thread 0x1a2c: it is not the "
         L"crashed process",
         false,
         {}},
        {"no event",
         [](FakeToolPlatform& p) { p.process.eventError = 6; },
         7,
         L"cannot duplicate event handle 0x1cc from process 0x1f4: error 6",
         false,
         {}},
        {"the exception does not read",
         [](FakeToolPlatform& p) { p.process.exceptionError = 299; },
         9,
         L"cannot read the exception from process 0x1f4: error 299",
         true,
         {}},
        {"the modules do not list",
         [](FakeToolPlatform& p) { p.process.moduleError = 24; },
         9,
         L"cannot list the modules of process 0x1f4: error 24",
         true,
         {}},
        {"no full path",
         [](FakeToolPlatform& p) { p.fullPathError = 123; },
         8,
         L"cannot make a full path of the dump directory \"C:\\dumps\": error 123",
         true,
         {}},
        {"no directory",
         [](FakeToolPlatform& p) { p.createDirectoryError = 5; },
         8,
         L"cannot create the dump directory \"C:\\dumps\": error 5",
         true,
         {}},
        {"no file",
         [](FakeToolPlatform& p) { p.createFileError = 5; },
         9,
         L"cannot create a dump file in \"C:\\dumps\": error 5",
         true,
         {}},
        {"a full volume",
         [](FakeToolPlatform& p) { p.volumeRoom = 0; },
         9,
         L"cannot write the dump of process 0x1f4: dump type 0x0: error 0x00000070",
         true,
         {}},
        {"no minidump",
         [](FakeToolPlatform& p) { p.process.dump[3] = 'X'; },
         9,
         L"cannot write the dump of process 0x1f4: dump type 0x0: the dump is not whole: the "
         L"file does not start with \"MDMP\"",
         true,
         {}},
        {"a dump of another crash",
         [](FakeToolPlatform& p) { p.process.exception.code = 0x80000003; },
         9,
         L"cannot write the dump of process 0x1f4: dump type 0x0: the dump is not true to the "
         L"crash: the exception's code is 0xc0000005, the process's 0x80000003",
         true,
         {}},
        {"a stack that neither the dump holds nor the process gives",
         [](FakeToolPlatform& p) { p.process.regionEnd = kHeldStackEnd + 0x1000; },
         9,
         L"cannot write the dump of process 0x1f4: dump type 0x0: the dump is not true to the "
         L"crash: the dump lacks the stack at the exception's stack pointer 0x5008: it holds it "
         L"up to 0x5030 of 0x6030",
         true,
         {}},
        {"no flush",
         [](FakeToolPlatform& p) { p.flushError = 5; },
         9,
         L"cannot flush \"" + temporary + L"\": error 5",
         true,
         {}},
        {"no rename",
         [](FakeToolPlatform& p) { p.renameErrors = {87}; },
         10,
         L"cannot rename \"" + temporary + L"\" to \"" + final + L"\": error 87",
         true,
         {}},
        {"a file that stays in use",
         [](FakeToolPlatform& p) { p.renameErrors = std::deque<std::uint32_t>(51, 32); },
         10,
         L"cannot rename \"" + temporary + L"\" to \"" + final +
             L"\": it stayed in use (error 32); the dump is kept under that name",
         true,
         {kTemporary}},
        {"every name taken",
         [](FakeToolPlatform& p) {
             p.renameErrors = std::deque<std::uint32_t>(kMaxAttempts, kErrorAlreadyExists);
         },
         10,
         L"every name for the dump in \"C:\\dumps\" is taken",
         true,
         {}},
        {"no signal",
         [](FakeToolPlatform& p) { p.process.signalError = 6; },
         7,
         L"cannot signal event handle 0x1cc of process 0x1f4: error 6",
         false,
         {kName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolPlatform platform;
        ScriptCrash(platform);
        c.script(platform);
        EXPECT_EQ(DumpCrash(Request(), platform), c.code);
        EXPECT_EQ(platform.err, L"faultkeep: " + c.err + L"\n");
        EXPECT_EQ(platform.out, c.left.count(kName) != 0 ? final + L"\n" : L"");
        EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "signalled"),
                  c.signalled ? 1 : 0);
        EXPECT_EQ(FileNames(platform), c.left);
        EXPECT_TRUE(platform.open.empty()) << "every file closed";
        EXPECT_EQ(platform.uploads.size(), c.left.count(kName)) << "only a published dump goes";
    }
}

TEST(DumpCrash, AYoungerProcessWithTheCrashingThreadIsTheCrashedOneAfterAClockChange) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    platform.process.startTime = platform.startTime + 1;
    platform.process.threads = {formats::testing::kCrashingThread};
    EXPECT_EQ(DumpCrash(Request(), platform), 0);
}

// In a crash storm the tool signals only once the other tools of the crash are done, or once
// the bound has passed; it is done, and says so, only after its dump is published.
TEST(DumpCrash, SignalsOnlyOnceTheOtherToolsOfTheCrashAreDone) {
    const struct {
        const char* name;
        int doneAfterLooks;  // -1: never
        std::uint32_t waitedMs;
    } cases[] = {
        {"done after two looks", 2, 2 * kOtherToolsLookMs},
        {"never done", -1, kOtherToolsWaitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolPlatform platform;
        ScriptCrash(platform);
        platform.otherTools = {ToolProcess{0x704, platform.process.startTime + 1}};
        int looks = 0;
        platform.duringSleep = [&] {
            if (++looks == c.doneAfterLooks) {
                platform.marks.insert(DoneMarkName(kProcessId, platform.process.startTime, 0x704));
            }
        };
        EXPECT_EQ(DumpCrash(Request(), platform), 0);
        EXPECT_EQ(platform.milliseconds, c.waitedMs);
        EXPECT_EQ(Without(platform.calls, "read back"),
                  (std::vector<std::string>{"event taken", "dump written", "renamed", "marked",
                                            "signalled", "process closed", "reports sent"}));
    }
}

// The truthful dump without its exception stream, as dbghelp writes a running process: the
// exception's directory entry made an unused stream.
std::vector<std::uint8_t> WithoutException() {
    const testing::TruthfulDump truthful = Truthful(8);
    std::vector<std::uint8_t> bytes = truthful.bytes;
    const std::uint32_t count = *formats::ReadLe<std::uint32_t>(bytes, 8);
    const std::uint32_t directory = *formats::ReadLe<std::uint32_t>(bytes, 12);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + i * 12;
        if (*formats::ReadLe<std::uint32_t>(bytes, entry) == formats::minidump::kExceptionStream) {
            formats::testing::Poke32(bytes, entry, 0);
        }
    }
    return bytes;
}

TEST(DumpCrash, ARunningProcessIsDumpedWithoutEventOrExceptionAndSentLikeACrash) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    platform.process.dump = WithoutException();
    platform.process.exceptionError = 5;  // nothing to read: a running process has no exception
    DumpRequest request;
    request.processId = kProcessId;
    request.productTag = L"brivok";
    request.dumpDirectory = kDirectory;
    request.running = true;
    const std::wstring name = L"brivok-20261215T061500Z-1f4-0.dmp";
    EXPECT_EQ(DumpCrash(request, platform), 0)
        << std::string(platform.err.begin(), platform.err.end());
    EXPECT_EQ(platform.out, kDirectory + L"\\" + name + L"\n");
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"dump written", "read back", "renamed",
                                                        "process closed", "reports sent"}));
    EXPECT_EQ(platform.dumpedExceptionPointers, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(platform.prioritiesSet.empty()) << "no one waits on a running process";
    ASSERT_EQ(platform.uploads.size(), 1u);
    EXPECT_EQ(platform.uploads[0].newDump, name);

    // A running process's check still asks for its program, and a crash's for its exception.
    FakeToolPlatform elsewhere;
    ScriptCrash(elsewhere);
    elsewhere.process.dump = WithoutException();
    elsewhere.process.mainModule.base += 0x10000;
    EXPECT_EQ(DumpCrash(request, elsewhere), 9);
    EXPECT_NE(elsewhere.err.find(L"lacks the crashed program"), std::wstring::npos)
        << std::string(elsewhere.err.begin(), elsewhere.err.end());
    FakeToolPlatform crashed;
    ScriptCrash(crashed);
    crashed.process.dump = WithoutException();
    EXPECT_EQ(DumpCrash(Request(), crashed), 9);
}

TEST(DumpCrash, SendsTheNewDumpOnceLetGoAndABadSettingsFileChangesOnlyTheErrors) {
    for (const auto outcome : {UploadPass::Outcome::kOff, UploadPass::Outcome::kDone,
                               UploadPass::Outcome::kBusy, UploadPass::Outcome::kBadSettings}) {
        FakeToolPlatform platform;
        ScriptCrash(platform);
        platform.uploadPass.outcome = outcome;
        platform.uploadPass.problem = L"faultkeep.ini line 2: the url does not read";
        EXPECT_EQ(DumpCrash(Request(), platform), 0);
        EXPECT_EQ(platform.out, kDirectory + L"\\" + kName + L"\n");
        EXPECT_EQ(platform.err, outcome == UploadPass::Outcome::kBadSettings
                                    ? L"faultkeep: faultkeep.ini line 2: the url does not read\n"
                                    : L"");
        ASSERT_EQ(platform.uploads.size(), 1u);
        EXPECT_EQ(platform.uploads[0].directory, kOpened);
        EXPECT_EQ(platform.uploads[0].tag, L"brivok");
        EXPECT_EQ(platform.uploads[0].newDump, kName);
    }
}

TEST(DumpCrash, WithoutADirectoryUsesTheLaunchers) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    platform.directories.insert(L"\\\\?\\C:\\Users\\u\\AppData\\Local\\Quorsa\\Tiv");
    DumpRequest request = Request();
    request.dumpDirectory.clear();
    EXPECT_EQ(DumpCrash(request, platform), 0)
        << std::string(platform.err.begin(), platform.err.end());
    EXPECT_EQ(platform.out, platform.defaultDumpDirectory + L"\\" + kName + L"\n");

    FakeToolPlatform nowhere;
    ScriptCrash(nowhere);
    nowhere.defaultDumpDirectoryError = 2;
    EXPECT_EQ(DumpCrash(request, nowhere), 8);
    EXPECT_EQ(nowhere.err, L"faultkeep: cannot find the launcher's dump directory: error 2\n");
    EXPECT_TRUE(nowhere.calls.empty()) << "the process is not touched";
}

TEST(DumpCrash, RetentionKeepsTheDumpsAwaitingUploadAndDeletesStatesWithTheirDumps) {
    FakeToolPlatform platform;
    ScriptCrash(platform);
    platform.directories.insert(kOpened);
    std::vector<std::wstring> older;
    for (unsigned day = 1; day < kDumpsKept + 2; ++day) {
        const std::wstring name = DumpFileName(L"brivok", {2026, 11, day, 0, 0, 0}, 0x10, 0x20, 1);
        older.push_back(name);
        platform.files[kOpened + L"\\" + name] = {1};
        platform.files[kOpened + L"\\" + name + kUploadStateSuffix] = {1};
    }
    platform.awaitingUpload = {older[0], older[1]};  // the two oldest
    EXPECT_EQ(DumpCrash(Request(), platform), 0);
    // Room for 19 besides the new one: the two pending and the 17 newest sent; the two oldest
    // sent go, each with its state.
    const std::set<std::wstring> left = FileNames(platform);
    for (std::size_t i = 0; i < older.size(); ++i) {
        const bool kept = i < 2 || i >= 4;
        EXPECT_EQ(left.count(older[i]), kept ? 1u : 0u) << i;
        EXPECT_EQ(left.count(older[i] + kUploadStateSuffix), kept ? 1u : 0u) << i;
    }
}

TEST(SendPendingReports, PrintsOneLineAndEndsByWhatThePassDid) {
    const struct {
        UploadPass pass;
        int code;
        std::wstring out;
        std::wstring err;
    } cases[] = {
        {{UploadPass::Outcome::kDone, L"", 2, 1, 3}, 0, L"sent 2, pending 1, rejected 3\n", L""},
        {{UploadPass::Outcome::kOff, L"", 0, 0, 0}, 0, L"uploads are off: nothing sent\n", L""},
        {{UploadPass::Outcome::kBadSettings, L"faultkeep.ini line 1: no", 0, 0, 0},
         12,
         L"",
         L"faultkeep: faultkeep.ini line 1: no\n"},
        {{UploadPass::Outcome::kBusy, L"", 0, 0, 0},
         13,
         L"",
         L"faultkeep: another faultkeep held the upload queue too long: nothing sent\n"},
    };
    for (const auto& c : cases) {
        FakeToolPlatform platform;
        platform.uploadPass = c.pass;
        EXPECT_EQ(SendPendingReports(UploadRequest{L"tiv", L""}, platform), c.code);
        EXPECT_EQ(platform.out, c.out);
        EXPECT_EQ(platform.err, c.err);
        ASSERT_EQ(platform.uploads.size(), 1u);
        EXPECT_EQ(platform.uploads[0].tag, L"tiv");
        EXPECT_EQ(platform.uploads[0].directory, L"\\\\?\\" + platform.defaultDumpDirectory);
        EXPECT_EQ(platform.uploads[0].newDump, L"");
    }
}

}  // namespace
}  // namespace faultkeep
