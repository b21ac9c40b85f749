// faultkeep.exe: started by a crashing process's crash hand-off, writes a minidump of that
// process (dump_workflow.h); started by a person or a task, dumps a running process or sends the
// pending crash reports. Only Windows XP's interfaces are used. This file only reads the
// command line: the work is the portable workflow's, over the Windows platform.
#include "faultkeep/arguments.h"
#include "faultkeep/dump_workflow.h"
#include "faultkeep/windows_tool_platform.h"

#include <string>
#include <variant>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    using namespace faultkeep;
    WindowsToolPlatform platform;
    const std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedArguments parsed = ParseArguments(arguments, sizeof(void*) * 8);
    if (const auto* usage = std::get_if<UsageRequest>(&parsed)) {
        // Asked for, the usage is the output; without arguments, it explains a failure.
        platform.Print(
            usage->code == ExitCode::kSuccess ? OutputStream::kOutput : OutputStream::kError,
            kUsageText);
        return static_cast<int>(usage->code);
    }
    if (const auto* error = std::get_if<ArgumentError>(&parsed)) {
        return ReportFailure(platform, Failed(error->code, error->message));
    }
    if (const auto* upload = std::get_if<UploadRequest>(&parsed)) {
        return SendPendingReports(*upload, platform);
    }
    return DumpCrash(std::get<DumpRequest>(parsed), platform);
}
