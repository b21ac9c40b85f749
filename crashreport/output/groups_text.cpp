// The groups of many dumps as a person reads them.
#include "crashreport/output/groups_text.h"

#include "crashreport/output/printable.h"

namespace crashreport {
namespace {

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

}  // namespace

std::string GroupsText(const Grouping& grouping) {
    if (grouping.read == 0) {
        return "";
    }
    const std::vector<Group>& groups = grouping.groups;
    std::string text = std::to_string(grouping.read) + (grouping.read == 1 ? " dump" : " dumps") +
                       " in " + std::to_string(groups.size()) +
                       (groups.size() == 1 ? " group" : " groups") + ", newest first:\n";
    for (const Group& group : groups) {
        text += "\n" + std::to_string(group.paths.size()) + " x  " +
                Printable(Joined(group.signature, " <- ")) + "\n";
        text += "    newest:     " + Printable(group.writtenText) + "\n";
        text += "    exception:  " + Printable(group.exception) + "\n";
        text += "    example:    " + Printable(group.paths.front()) + "\n";
    }
    return text;
}

}  // namespace crashreport
