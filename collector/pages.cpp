// The report page reads the reader's JSON as it was stored; a member it lacks shows as "-" rather
// than failing the page, since reports kept by an older reader may lack newer members.
#include "collector/pages.h"

#include <nlohmann/json.hpp>

#include "collector/chart.h"
#include "collector/html.h"
#include "formats/hex.h"

namespace collector {
namespace {

constexpr char kStyle[] = R"(
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin:.5em 0 1.5em}
th,td{text-align:left;padding:.25em .75em;border-bottom:1px solid #ddd;vertical-align:top}
th{background:#f4f4f4}
code,.mono{font-family:ui-monospace,monospace;font-size:.92em}
.inlined{color:#666}
.failed{color:#a00}
nav a{margin-right:1em}
.time{white-space:nowrap}
)";

std::string Layout(const std::string& title, const std::string& body, bool navigation = true) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                       Escape(title) + "</title><style>" + kStyle + "</style></head><body>";
    if (navigation) {
        page +=
            "<nav><a href=\"/\">Crash groups</a><form method=\"post\" action=\"/logout\" "
            "style=\"display:inline\"><button type=\"submit\">Log out</button></form></nav>";
    }
    return page + "<h1>" + Escape(title) + "</h1>" + body + "</body></html>\n";
}

std::string Text(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return "-";
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "-";
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

// The thread id in field `key` of `object`, in hex as the report program's text shows ids.
std::string ThreadId(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return Text(object, key);
    return formats::Hex(found->get<std::uint64_t>());
}

std::string Versions(const std::vector<std::string>& versions) {
    std::string text;
    for (const std::string& version : versions)
        text += (text.empty() ? "" : ", ") + Escape(version);
    return text.empty() ? "-" : text;
}

std::string StateText(const StoredReport& report) {
    switch (report.state) {
    case ReportState::kPending:
        return "waiting for the reader";
    case ReportState::kProcessed:
        return report.symbolsMissing ? "read; symbols missing" : "read";
    case ReportState::kFailed:
        return "failed: " + report.failure;
    }
    return {};
}

std::string Location(const nlohmann::json& frame) {
    if (!frame.is_object() || !frame.value("file", nlohmann::json()).is_string()) return {};
    std::string text = frame["file"].get<std::string>();
    if (frame.value("line", nlohmann::json()).is_number()) text += ":" + frame["line"].dump();
    return text;
}

// "module!function+0xoffset", "module+0xoffset" or the bare address.
std::string FrameName(const nlohmann::json& frame) {
    const std::string module = Text(frame, "module");
    const std::string function = Text(frame, "function");
    if (function != "-") {
        const std::string offset = Text(frame, "function_offset");
        return module + "!" + function + (offset == "-" || offset == "0x0" ? "" : "+" + offset);
    }
    if (module != "-") return module + "+" + Text(frame, "module_offset");
    return Text(frame, "pc");
}

std::string StackTable(const nlohmann::json& thread) {
    std::string rows;
    int number = 0;
    const auto frames = thread.is_object() ? thread.value("frames", nlohmann::json::array())
                                           : nlohmann::json::array();
    for (const auto& frame : frames) {
        if (!frame.is_object()) continue;
        for (const auto& call : frame.value("inlined", nlohmann::json::array())) {
            rows += "<tr class=\"inlined\"><td></td><td class=\"mono\">" +
                    Escape(Text(frame, "module") + "!" + Text(call, "function")) +
                    "</td><td class=\"mono\">" + Escape(Location(call)) +
                    "</td><td>inlined</td></tr>";
        }
        rows += "<tr><td>#" + std::to_string(number++) + "</td><td class=\"mono\">" +
                Escape(FrameName(frame)) + "</td><td class=\"mono\">" + Escape(Location(frame)) +
                "</td><td>" + Escape(Text(frame, "found_by")) + "</td></tr>";
    }
    if (thread.is_object() && thread.value("cut_short", false)) {
        rows += "<tr><td></td><td colspan=\"3\">(the walk stopped here)</td></tr>";
    }
    return "<table class=\"stack\"><tr><th></th><th>frame</th><th>source</th><th>found "
           "by</th></tr>" +
           rows + "</table>";
}

std::string SymbolStatus(const nlohmann::json& module) {
    std::string status;
    if (Text(module, "debug_file") != "-") {
        status = Text(module, "debug_format") == "pdb" ? "PDB" : "debug file";
    }
    if (Text(module, "image") != "-") status += status.empty() ? "image" : ", image";
    if (status.empty()) status = "none";
    for (const auto& mismatch : module.value("mismatches", nlohmann::json::array())) {
        status += "; " + Text(mismatch, "path") + " does not match: " + Text(mismatch, "why");
    }
    return status;
}

}  // namespace

std::string LoginPage(const std::string& message) {
    std::string body;
    if (!message.empty()) body += "<p class=\"failed\">" + Escape(message) + "</p>";
    body +=
        "<form method=\"post\" action=\"/login\"><label>Token <input type=\"password\" "
        "name=\"token\" autocomplete=\"current-password\" autofocus></label> "
        "<button type=\"submit\">Log in</button></form>";
    return Layout("Crash collector: log in", body, false);
}

std::string GroupsPage(const std::vector<GroupRow>& groups, std::int64_t pending,
                       std::int64_t now) {
    std::string body;
    if (pending > 0)
        body += "<p>" + std::to_string(pending) + " reports waiting for the reader.</p>";
    if (groups.empty()) body += "<p>No crashes yet.</p>";
    body +=
        "<table class=\"groups\"><tr><th>signature</th><th>crashes</th><th>installations</th>"
        "<th>first seen</th><th>last seen</th><th>versions</th><th>per day</th></tr>";
    for (const GroupRow& row : groups) {
        const GroupSummary& group = row.group;
        body += "<tr><td class=\"mono\"><a href=\"/groups/" + Escape(group.groupId) + "\">" +
                Escape(group.signature) + "</a></td><td>" + std::to_string(group.count) +
                "</td><td>" + std::to_string(group.installations) + "</td><td class=\"time\">" +
                UtcTime(group.firstSeen) + "</td><td class=\"time\">" + UtcTime(group.lastSeen) +
                "</td><td>" + Versions(group.versions) + "</td><td>" + DailyChart(row.days, now) +
                "</td></tr>";
    }
    return Layout("Crash groups", body + "</table>");
}

std::string GroupPage(const GroupRow& row, const std::vector<StoredReport>& reports,
                      std::int64_t now) {
    const GroupSummary& group = row.group;
    std::string body = "<p class=\"mono signature\">" + Escape(group.signature) + "</p><p>" +
                       std::to_string(group.count) + " crashes on " +
                       std::to_string(group.installations) + " installations, versions " +
                       Versions(group.versions) + "; first " + UtcTime(group.firstSeen) +
                       ", last " + UtcTime(group.lastSeen) + ".</p>" + DailyChart(row.days, now);
    body +=
        "<table class=\"reports\"><tr><th>report</th><th>received</th><th>product</th>"
        "<th>version</th><th>installation</th><th>state</th></tr>";
    for (const StoredReport& report : reports) {
        auto field = [&](const char* name) {
            for (const Field& f : report.fields) {
                if (f.name == name) return Escape(f.value);
            }
            return std::string("-");
        };
        body += "<tr><td class=\"mono\"><a href=\"/reports/" + Escape(report.id) + "\">" +
                Escape(report.id) + "</a></td><td class=\"time\">" + UtcTime(report.received) +
                "</td><td>" + field("prod") + "</td><td>" + field("ver") +
                "</td><td class=\"mono\">" + field("guid") + "</td><td>" +
                Escape(StateText(report)) + "</td></tr>";
    }
    return Layout("Crash group", body + "</table>");
}

std::string ReportPage(const StoredReport& report) {
    std::string body =
        "<p>Received " + UtcTime(report.received) + " from " + Escape(report.client) + "; " +
        Escape(StateText(report)) + ". <a href=\"/reports/" + Escape(report.id) +
        "/dump\" download>Download the dump</a> (" + std::to_string(report.dumpSize) + " bytes)";
    if (!report.groupId.empty()) {
        body += " &middot; <a href=\"/groups/" + Escape(report.groupId) + "\">its group</a>";
    }
    body += "</p>";
    const nlohmann::json parsed = nlohmann::json::parse(report.reportJson, nullptr, false);
    if (parsed.is_object()) {
        const auto exception = parsed.find("exception");
        if (exception != parsed.end() && exception->is_object()) {
            // The text begins with the code already: "0xC0000005 access violation: ...".
            body += "<h2>Exception</h2><p class=\"mono exception\">" +
                    Escape(Text(*exception, "text")) + " at " +
                    Escape(Text(*exception, "address")) + " in thread " +
                    Escape(ThreadId(*exception, "thread")) + "</p>";
        } else {
            body += "<h2>Exception</h2><p>none: the dump was taken without a crash</p>";
        }
        body += "<p>Written " + Escape(Text(parsed, "written")) + " on " +
                Escape(Text(parsed, "system")) + "</p>";
        const auto crashing = parsed.find("crashing_thread");
        if (crashing != parsed.end() && crashing->is_object()) {
            body += "<h2>Crashing thread</h2>" + StackTable(*crashing);
        } else if (const auto threads = parsed.find("threads");
                   threads != parsed.end() && threads->is_array()) {
            for (const auto& thread : *threads) {
                const std::string name = Text(thread, "name");
                body += "<h2>Thread " + Escape(ThreadId(thread, "id")) +
                        (name == "-" ? "" : " " + Escape(name)) + "</h2>" +
                        StackTable(thread);
            }
        }
        body +=
            "<h2>Modules</h2><table class=\"modules\"><tr><th>name</th><th>base</th>"
            "<th>version</th><th>build id</th><th>symbols</th></tr>";
        for (const auto& module : parsed.value("modules", nlohmann::json::array())) {
            body += "<tr><td class=\"mono\">" + Escape(Text(module, "name")) +
                    "</td><td class=\"mono\">" + Escape(Text(module, "base")) + "</td><td>" +
                    Escape(Text(module, "version")) + "</td><td class=\"mono\">" +
                    Escape(Text(module, "build_id")) + "</td><td>" + Escape(SymbolStatus(module)) +
                    "</td></tr>";
        }
        body += "</table>";
        const auto notes = parsed.value("notes", nlohmann::json::array());
        if (!notes.empty()) {
            body += "<h2>Notes</h2><ul>";
            for (const auto& note : notes) {
                body += "<li>" + Escape(note.is_string() ? note.get<std::string>() : note.dump()) +
                        "</li>";
            }
            body += "</ul>";
        }
    }
    body += "<h2>Upload fields</h2><table class=\"fields\"><tr><th>field</th><th>value</th></tr>";
    for (const Field& field : report.fields) {
        body += "<tr><td class=\"mono\">" + Escape(field.name) + "</td><td class=\"mono\">" +
                Escape(field.value) + "</td></tr>";
    }
    return Layout("Crash report " + report.id, body + "</table>");
}

std::string MessagePage(const std::string& title, const std::string& message) {
    return Layout(title, "<p>" + Escape(message) + "</p>");
}

}  // namespace collector
