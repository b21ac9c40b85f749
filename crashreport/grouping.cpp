// Grouping many dumps by the signature of their crash.
#include "crashreport/grouping.h"

#include "crashreport/output/report_text.h"

#include <algorithm>
#include <map>

namespace crashreport {

std::vector<std::string> Signature(const Report& report) {
    // Without a crash, the first thread (the one that started the process, as writers list
    // threads in the order they were made) tells what the process was doing.
    const ReportThread* thread = &report.crashing;
    if (!report.crashed) {
        static const ReportThread kNone;
        thread = report.others.empty() ? &kNone : &report.others.front();
    }
    std::vector<std::string> names;
    for (const ReportFrame& frame : thread->frames) {
        for (const SourceLine& line : frame.source) {
            if (names.size() < kSignatureFrames && !line.function.empty()) {
                names.push_back(frame.module + "!" + line.function);
            }
        }
    }
    if (names.empty() && !thread->frames.empty()) {
        names.push_back(FrameText(thread->frames[0], report.pointerDigits));
    }
    if (!report.crashed) {
        if (names.empty()) {
            names.push_back(kNoCrash);
        } else {
            names[0] = std::string(kNoCrash) + ": " + names[0];
        }
    }
    return names;
}

Crash CrashOf(const Report& report) {
    return {report.dumpPath, Signature(report), report.writtenStamp, report.written,
            report.crashed ? report.exception : "none: taken without a crash"};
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
