#include "faultkeep/process_access.h"

#include "faultkeep/message_text.h"

#include <utility>

namespace faultkeep {

Expected<OpenedProcess> OpenCrashedProcess(ToolPlatform& platform, const DumpRequest& request) {
    const std::wstring process = L"process " + HexText(request.processId);
    Expected<std::unique_ptr<CrashedProcess>> opened = platform.OpenProcess(request.processId);
    if (!opened) {
        return Failed(ExitCode::kNoProcess, L"cannot open " + process, opened.error());
    }
    // The crashed process started before this tool did. One that started later, and has no
    // thread of the crashing thread's id, took over the id of a crashed process that is gone:
    // its handle numbers mean other objects, and dumping it would dump a stranger.
    const Expected<std::uint64_t> processStarted = (*opened)->StartTime();
    if (!processStarted) {
        return Failed(ExitCode::kNoProcess, L"cannot read when " + process + L" started",
                      processStarted.error());
    }
    if (request.running) {
        return OpenedProcess{std::move(*opened), *processStarted};
    }
    const Expected<std::uint64_t> toolStarted = platform.StartTime();
    if (!toolStarted) {
        return Failed(ExitCode::kNoProcess, L"cannot read when " + process + L" started",
                      toolStarted.error());
    }
    // The thread list is only needed, and only taken, for a process that looks younger.
    if (!IsTheCrashedProcess(
            *processStarted, *toolStarted,
            *processStarted > *toolStarted && (*opened)->HasThread(request.threadId))) {
        return Failed(ExitCode::kNotTheCrashed,
                      process + L" started after faultkeep and has no thread " +
                          HexText(request.threadId) + L": it is not the crashed process");
    }
    return OpenedProcess{std::move(*opened), *processStarted};
}

Expected<void> TakeCompletionEvent(CrashedProcess& process, const DumpRequest& request) {
    if (const Expected<void> taken = process.TakeEvent(request.completionEvent); !taken) {
        return Failed(ExitCode::kNoEvent,
                      L"cannot duplicate event handle " + HexText(request.completionEvent) +
                          L" from process " + HexText(request.processId),
                      taken.error());
    }
    return {};
}

Expected<CrashFacts> ReadCrash(const CrashedProcess& process, const DumpRequest& request) {
    if (request.running) {
        const Expected<ModuleSpan> program = process.MainModule();
        if (!program) {
            return Failed(ExitCode::kDumpFailed,
                          L"cannot list the modules of process " + HexText(request.processId),
                          program.error());
        }
        CrashFacts facts;
        facts.crashed = false;
        facts.programBase = program->base;
        facts.programSize = program->size;
        return facts;
    }
    const Expected<ExceptionFacts> exception = process.ReadException(request.exceptionPointers);
    if (!exception) {
        return Failed(ExitCode::kDumpFailed,
                      L"cannot read the exception from process " + HexText(request.processId),
                      exception.error());
    }
    const Expected<ModuleSpan> program = process.MainModule();
    if (!program) {
        return Failed(ExitCode::kDumpFailed,
                      L"cannot list the modules of process " + HexText(request.processId),
                      program.error());
    }
    return CrashFacts{request.threadId,
                      exception->code,
                      exception->address,
                      exception->stackPointer,
                      process.CommittedRegionEnd(exception->stackPointer).value_or(0),
                      exception->pointerBytes,
                      program->base,
                      program->size};
}

}  // namespace faultkeep
