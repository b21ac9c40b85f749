#include "faultkeep/other_tools.h"

#include "faultkeep/message_text.h"

#include <algorithm>
#include <vector>

namespace faultkeep {

std::wstring DoneMarkName(std::uint32_t processId, std::uint64_t processStarted,
                          std::uint32_t toolId) {
    // "Local\": the crash, its tools and their marks all belong to one logon session.
    return L"Local\\faultkeep-done-" + HexText(processId) + L"-" + HexText(processStarted) + L"-" +
           HexText(toolId);
}

namespace {

bool AnotherToolAtWork(const ToolPlatform& platform, std::uint32_t processId,
                       std::uint64_t processStarted) {
    const std::vector<ToolProcess> tools = platform.ToolsStartedBy(processId);
    return std::any_of(tools.begin(), tools.end(), [&](const ToolProcess& tool) {
        const bool ofThisCrash = !tool.startTime || *tool.startTime >= processStarted;
        return ofThisCrash &&
               !platform.IsMarked(DoneMarkName(processId, processStarted, tool.processId));
    });
}

}  // namespace

bool AwaitOtherTools(ToolPlatform& platform, std::uint32_t processId,
                     std::uint64_t processStarted) {
    platform.Mark(DoneMarkName(processId, processStarted, platform.ProcessId()));
    const std::uint32_t start = platform.Milliseconds();
    while (AnotherToolAtWork(platform, processId, processStarted)) {
        if (static_cast<std::uint32_t>(platform.Milliseconds() - start) >= kOtherToolsWaitMs) {
            return false;
        }
        platform.Sleep(kOtherToolsLookMs);
    }
    return true;
}

}  // namespace faultkeep
