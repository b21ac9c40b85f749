// The program: its arguments, the dumps they name, and the report or the groups printed.
#include "crashreport/crash_report.h"

#include "crashreport/grouping.h"
#include "crashreport/output/output.h"
#include "crashreport/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace crashreport {
namespace {

// The dumps a folder holds: its *.dmp files (in any case), in name order.
std::vector<std::string> DumpsIn(const std::string& folder) {
    std::vector<std::string> dumps;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string extension = entry->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension == ".dmp" && entry->is_regular_file(error)) {
            dumps.push_back(entry->path().string());
        }
    }
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// Reads a dump into a report, or says on `err` in one line why it cannot.
std::optional<Report> ReadDump(const std::string& path, const Settings& base, std::ostream& err,
                               std::string& error) {
    std::optional<std::vector<std::uint8_t>> bytes = ReadFile(path);
    if (!bytes) {
        error = std::string("cannot read ") + path + ": " + std::strerror(errno);
        err << "crash-report: " << error << "\n";
        return std::nullopt;
    }
    Settings settings = base;
    settings.dumpPath = path;
    formats::Result<Report> report = BuildReport(std::move(*bytes), settings);
    if (!report) {
        error = path + " " + report.error();
        err << "crash-report: " << error << "\n";
        return std::nullopt;
    }
    return *report;
}

// What the command line asks for.
struct Arguments {
    Settings settings;
    std::vector<std::string> paths;  // dumps and folders of dumps
    Format format = Format::kText;
};

// Nothing when the command line is not one this program takes.
std::optional<Arguments> ParseArguments(const std::vector<std::string>& arguments) {
    Arguments parsed;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--symbols" && i + 1 < arguments.size()) {
            parsed.settings.symbols.push_back(arguments[++i]);
        } else if (argument == "--build-tree" && i + 1 < arguments.size()) {
            parsed.settings.buildTree = arguments[++i];
        } else if (argument == "--json") {
            parsed.format = Format::kJson;
        } else if (argument == "--all-threads") {
            parsed.settings.allThreads = true;
        } else if (!argument.empty() && argument[0] != '-') {
            parsed.paths.push_back(argument);
        } else {
            return std::nullopt;
        }
    }
    if (parsed.paths.empty()) {
        return std::nullopt;
    }
    return parsed;
}

int ReportOne(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    std::string error;
    const std::optional<Report> report =
        ReadDump(arguments.paths[0], arguments.settings, err, error);
    if (!report) {
        return kUnreadableDump;
    }
    out << Print(*report, arguments.format);
    return kReported;
}

int GroupMany(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    std::vector<std::string> dumps;
    for (const std::string& path : arguments.paths) {
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored)) {
            const std::vector<std::string> inFolder = DumpsIn(path);
            dumps.insert(dumps.end(), inFolder.begin(), inFolder.end());
        } else {
            dumps.push_back(path);
        }
    }
    if (dumps.empty()) {
        err << "crash-report: no dumps (*.dmp) in " << Joined(arguments.paths, ", ") << "\n";
        return kUnreadableDump;
    }
    Grouping grouping;
    std::vector<Crash> crashes;
    for (const std::string& path : dumps) {
        std::string error;
        const std::optional<Report> report = ReadDump(path, arguments.settings, err, error);
        if (!report) {
            grouping.unreadable.push_back({path, error});
            continue;
        }
        crashes.push_back(CrashOf(*report));
    }
    grouping.read = crashes.size();
    grouping.groups = GroupCrashes(crashes);
    out << Print(grouping, arguments.format);
    return grouping.unreadable.empty() ? kReported : kUnreadableDump;
}

}  // namespace

int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const std::optional<Arguments> parsed = ParseArguments(arguments);
    if (!parsed) {
        err << "usage: crash-report [--json] [--all-threads] [--symbols DIR]... DUMP|FOLDER...\n";
        return kUsage;
    }
    std::error_code ignored;
    if (parsed->paths.size() == 1 && !std::filesystem::is_directory(parsed->paths[0], ignored)) {
        return ReportOne(*parsed, out, err);
    }
    return GroupMany(*parsed, out, err);
}

}  // namespace crashreport
