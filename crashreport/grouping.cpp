// Grouping many dumps by the signature of their crash.
#include "crashreport/grouping.h"

#include "crashreport/output/report_text.h"

#include <algorithm>
#include <map>

namespace crashreport {

std::vector<std::string> Signature(const Report& report) {
    std::vector<std::string> names;
    for (const ReportFrame& frame : report.crashing.frames) {
        for (const SourceLine& line : frame.source) {
            if (names.size() < kSignatureFrames && !line.function.empty()) {
                names.push_back(frame.module + "!" + line.function);
            }
        }
    }
    if (names.empty() && !report.crashing.frames.empty()) {
        names.push_back(FrameText(report.crashing.frames[0], report.pointerDigits));
    }
    return names;
}

Crash CrashOf(const Report& report) {
    return {report.dumpPath, Signature(report), report.writtenStamp, report.written,
            report.exception};
}

std::vector<Group> GroupCrashes(const std::vector<Crash>& crashes) {
    std::map<std::vector<std::string>, std::vector<const Crash*>> bySignature;
    for (const Crash& crash : crashes) {
        bySignature[crash.signature].push_back(&crash);
    }
    std::vector<Group> groups;
    for (auto& [signature, members] : bySignature) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Crash* a, const Crash* b) { return a->written > b->written; });
        const Crash& newest = *members.front();
        Group group{signature, newest.written, newest.writtenText, newest.exception, {}};
        for (const Crash* member : members) {
            group.paths.push_back(member->path);
        }
        groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.written > b.written; });
    return groups;
}

}  // namespace crashreport
