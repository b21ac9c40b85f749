#include "faultkeep/dump_workflow.h"

#include "faultkeep/checked_dump.h"
#include "faultkeep/long_paths.h"
#include "faultkeep/message_text.h"
#include "faultkeep/other_tools.h"
#include "faultkeep/priority.h"
#include "faultkeep/process_access.h"
#include "faultkeep/retention.h"
#include "faultkeep/temporary_dump.h"

#include <cstddef>
#include <optional>
#include <string>

namespace faultkeep {
namespace {

// Creates `path` and its missing parents, never the first `rootLength` characters (a drive or a
// share).
Expected<void> CreateDirectories(ToolPlatform& platform, const std::wstring& path,
                                 std::size_t rootLength) {
    const auto exists = [&](const Error& error) -> Expected<void> {
        if (error.systemError == kErrorAlreadyExists && platform.IsDirectory(path)) {
            return {};
        }
        return error;
    };
    Expected<void> created = platform.MakeDirectory(path);
    if (created) {
        return {};
    }
    const std::size_t cut = path.find_last_of(L"\\/");
    if (created.error().systemError != kErrorPathNotFound || cut == std::wstring::npos ||
        cut == 0 || cut < rootLength) {
        return exists(created.error());
    }
    if (const Expected<void> parent = CreateDirectories(platform, path.substr(0, cut), rootLength);
        !parent) {
        return parent;
    }
    created = platform.MakeDirectory(path);
    return created ? created : exists(created.error());
}

// The dump directory, made a full path and created. Fails with ExitCode::kNoDirectory.
Expected<DumpDirectory> PrepareDumpDirectory(ToolPlatform& platform, const std::wstring& given) {
    const Expected<std::wstring> fullPath = platform.FullPath(given);
    if (!fullPath) {
        return Failed(ExitCode::kNoDirectory,
                      L"cannot make a full path of the dump directory \"" + given + L"\"",
                      fullPath.error());
    }
    DumpDirectory directory = DumpDirectoryOf(*fullPath);
    if (const Expected<void> created =
            CreateDirectories(platform, directory.opened, LongPathRootLength(directory.opened));
        !created) {
        return Failed(ExitCode::kNoDirectory,
                      L"cannot create the dump directory \"" + given + L"\"", created.error());
    }
    return directory;
}

struct PublishedDump {
    DumpDirectory directory;
    std::wstring name;
};

// Writes the dump aside, flushed, so that a power cut cannot leave the final name on a partial
// file, and publishes it. The temporary file goes whatever fails.
Expected<PublishedDump> WriteAndPublish(ToolPlatform& platform, const DumpRequest& request,
                                        CrashedProcess& process, const CrashFacts& facts) {
    const Expected<DumpDirectory> directory = PrepareDumpDirectory(platform, request.dumpDirectory);
    if (!directory) {
        return directory.error();
    }
    const DumpNaming naming{request.productTag, platform.Now(), request.processId,
                            request.threadId};
    Expected<TemporaryDump> dump =
        TemporaryDump::Create(platform, *directory, request.dumpDirectory, naming);
    if (!dump) {
        return dump.error();
    }
    if (const Expected<std::uint32_t> written =
            WriteCheckedDump(process, dump->file(), request, facts);
        !written) {
        return Error{ExitCode::kDumpFailed, written.error().systemError,
                     L"cannot write the dump of process " + HexText(request.processId) + L": " +
                         written.error().message};
    }
    if (const Expected<void> flushed = dump->file().Flush(); !flushed) {
        return Failed(ExitCode::kDumpFailed, L"cannot flush \"" + dump->ShownPath() + L"\"",
                      flushed.error());
    }
    const Expected<std::wstring> name = dump->Publish();
    if (!name) {
        return name.error();
    }
    return PublishedDump{*directory, *name};
}

// Best effort: the dump is written whatever happens here.
void KeepWithinRetention(ToolPlatform& platform, const DumpRequest& request,
                         const PublishedDump& published) {
    const std::wstring& directory = published.directory.opened;
    for (const std::wstring& doomed :
         DumpsToDelete(request.productTag, platform.ListFiles(directory), published.name,
                       kDumpsKept, kDumpBytesKept)) {
        platform.Delete(Join(directory, doomed));
    }
}

}  // namespace

int ReportFailure(ToolPlatform& platform, const Error& error) {
    platform.Print(OutputStream::kError, L"faultkeep: " + error.message + L"\n");
    return static_cast<int>(error.exitCode);
}

int DumpCrash(const DumpRequest& request, ToolPlatform& platform) {
    // Raised while the crashed process waits (see priority.h); back for the retention.
    const std::uint32_t startPriority = platform.PriorityClass();
    const std::optional<std::uint32_t> dumpingPriority = PriorityWhileDumping(startPriority);
    const bool raised = dumpingPriority && platform.SetPriorityClass(*dumpingPriority);

    Expected<OpenedProcess> opened = OpenCrashedProcess(platform, request);
    if (!opened) {
        return ReportFailure(platform, opened.error());
    }
    CrashedProcess& process = *opened->process;
    const Expected<CrashFacts> facts = ReadCrash(process, request);
    const Expected<PublishedDump> published =
        facts ? WriteAndPublish(platform, request, process, *facts)
              : Expected<PublishedDump>(facts.error());
    // Signalling lets the crashed process end, under any other tool still dumping it.
    AwaitOtherTools(platform, request.processId, opened->startTime);
    // The crashing process waits for this before it dies, dump or no dump.
    const Expected<void> signalled = process.SignalEvent();
    opened->process.reset();
    if (raised) {
        platform.SetPriorityClass(startPriority);
    }

    ExitCode code = ExitCode::kSuccess;
    if (published) {
        platform.Print(OutputStream::kOutput,
                       Join(published->directory.shown, published->name) + L"\n");
        KeepWithinRetention(platform, request, *published);
    } else {
        code = static_cast<ExitCode>(ReportFailure(platform, published.error()));
    }
    if (!signalled) {
        // The crashed process then waits out its limit; the dump, if any, is still good.
        ReportFailure(platform,
                      Failed(ExitCode::kNoEvent,
                             L"cannot signal event handle " + HexText(request.completionEvent) +
                                 L" of process " + HexText(request.processId),
                             signalled.error()));
        code = code == ExitCode::kSuccess ? ExitCode::kNoEvent : code;
    }
    return static_cast<int>(code);
}

}  // namespace faultkeep
