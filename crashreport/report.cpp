#include "crashreport/report.h"

#include "formats/hex.h"

#include <algorithm>
#include <cstdio>

namespace crashreport {
namespace {

std::string Location(const SourceLine& line) {
    if (line.file.empty()) {
        return "";
    }
    return " (" + line.file + (line.line != 0 ? ":" + std::to_string(line.line) : "") + ")";
}

std::string Padded(std::string text, std::size_t width) {
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

bool Named(const ReportFrame& frame) {
    return !frame.source.empty() && !frame.source.back().function.empty();
}

// "debug file, image", "pdb", "-", then each file that has the module's name but not its id.
std::string SymbolsText(const ReportModule& module) {
    std::string text = module.debugFile ? (module.pdb ? "pdb" : "debug file") : "";
    if (module.image) {
        text += text.empty() ? "image" : ", image";
    }
    if (text.empty()) {
        text = "-";
    }
    for (const Mismatch& mismatch : module.mismatches) {
        text += "; " + mismatch.path + " does not match: " + mismatch.why;
    }
    return text;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& json) {
    text_ += (text_.empty() ? "" : ", ") + JsonString(key) + ": " + json;
    return *this;
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return "[" + text + "]";
}

namespace {

std::string OrNull(const std::string& text) {
    return text.empty() ? "null" : JsonString(text);
}

std::string JsonLine(const SourceLine& line) {
    return JsonObject()
        .Add("function", OrNull(line.function))
        .Add("file", OrNull(line.file))
        .Add("line", line.line == 0 ? "null" : std::to_string(line.line))
        .Text();
}

std::string JsonThread(const ReportThread& thread) {
    std::vector<std::string> frames;
    for (const ReportFrame& frame : thread.frames) {
        const SourceLine outer = frame.source.empty() ? SourceLine{} : frame.source.back();
        std::vector<std::string> inlined;
        for (std::size_t i = 0; i + 1 < frame.source.size(); ++i) {
            inlined.push_back(JsonLine(frame.source[i]));
        }
        frames.push_back(
            JsonObject()
                .Add("pc", JsonString(formats::Hex(frame.pc)))
                .Add("module", OrNull(frame.module))
                .Add("module_offset",
                     frame.module.empty() ? "null" : JsonString(formats::Hex(frame.moduleOffset)))
                .Add("function", OrNull(outer.function))
                .Add("function_offset", frame.functionOffset && !outer.function.empty()
                                            ? JsonString(formats::Hex(*frame.functionOffset))
                                            : "null")
                .Add("file", OrNull(outer.file))
                .Add("line", outer.line == 0 ? "null" : std::to_string(outer.line))
                .Add("inlined", JsonArray(inlined))
                .Add("found_by", JsonString(FoundByText(frame.foundBy)))
                .Text());
    }
    return JsonObject()
        .Add("id", std::to_string(thread.id))
        .Add("frames", JsonArray(frames))
        .Add("cut_short", thread.cutShort ? "true" : "false")
        .Text();
}

}  // namespace

std::string ShortThread(const ReportThread& thread, int pointerDigits) {
    if (thread.frames.empty()) {
        return "";
    }
    std::string text = FrameText(thread.frames[0], pointerDigits);
    if (Named(thread.frames[0])) {
        return text;
    }
    // Where the thread is in code with names, preferring a frame that was not a scan's guess.
    std::size_t shown = 0;
    for (std::size_t n = 1; n < thread.frames.size(); ++n) {
        if (!Named(thread.frames[n])) {
            continue;
        }
        if (shown == 0 || thread.frames[n].foundBy != FoundBy::kScan) {
            shown = n;
        }
        if (thread.frames[n].foundBy != FoundBy::kScan) {
            break;
        }
    }
    if (shown != 0) {
        const ReportFrame& frame = thread.frames[shown];
        text += std::string(shown == 1 ? " <- " : " <- ... <- ") + FrameText(frame, pointerDigits) +
                "  [" + FoundByText(frame.foundBy) + "]";
    }
    return text;
}

std::string FrameText(const ReportFrame& frame, int pointerDigits) {
    if (frame.module.empty()) {
        return formats::Hex(frame.pc, pointerDigits);
    }
    if (frame.source.empty() || frame.source.back().function.empty()) {
        return frame.module + "+" + formats::Hex(frame.moduleOffset) +
               (frame.source.empty() ? "" : Location(frame.source.back()));
    }
    const SourceLine& outer = frame.source.back();
    return frame.module + "!" + outer.function +
           (frame.functionOffset ? "+" + formats::Hex(*frame.functionOffset) : "") +
           Location(outer);
}

std::vector<std::string> FormatFrames(const ReportThread& thread, int pointerDigits) {
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < thread.frames.size(); ++n) {
        const ReportFrame& frame = thread.frames[n];
        std::string number = "#" + std::to_string(n);
        number.resize(std::max<std::size_t>(number.size() + 1, 4), ' ');
        const std::string indent(number.size(), ' ');
        for (std::size_t i = 0; i + 1 < frame.source.size(); ++i) {
            lines.push_back((i == 0 ? number : indent) + frame.module + "!" +
                            (frame.source[i].function.empty() ? "??" : frame.source[i].function) +
                            Location(frame.source[i]) + "  [inlined]");
        }
        lines.push_back((frame.source.size() > 1 ? indent : number) +
                        FrameText(frame, pointerDigits) + "  [" + FoundByText(frame.foundBy) + "]");
    }
    if (thread.cutShort) {
        lines.push_back("... more frames not shown");
    }
    return lines;
}

std::string FormatReport(const Report& report) {
    std::string text;
    const auto line = [&text](const std::string& content) { text += content + "\n"; };
    line("Crash dump:  " + report.dumpPath);
    line("Written:     " + report.written);
    line("System:      " + report.system);
    line("Symbols:     " + report.symbols);
    line("");
    line("Exception:   " + report.exception);
    line("             at " + formats::Hex(report.exceptionAddress, report.pointerDigits) +
         " in thread " + formats::Hex(report.crashing.id));
    line("");
    line("Crashing thread " + formats::Hex(report.crashing.id) + ", innermost frame first:");
    for (const std::string& frame : FormatFrames(report.crashing, report.pointerDigits)) {
        line("  " + frame);
    }
    line("");

    // Columns as wide as their widest entry.
    std::size_t nameWidth = 4;
    std::size_t versionWidth = 7;
    for (const ReportModule& module : report.modules) {
        nameWidth = std::max(nameWidth, module.name.size());
        versionWidth = std::max(versionWidth, module.version.size());
    }
    const std::size_t addressWidth = static_cast<std::size_t>(report.pointerDigits) + 2;
    line("Modules:");
    line("  " + Padded("name", nameWidth) + "  " + Padded("base", addressWidth) + "  " +
         Padded("size", 10) + "  " + Padded("version", versionWidth) + "  " +
         Padded("build id", 32) + "  symbols");
    for (const ReportModule& module : report.modules) {
        const std::string symbols = SymbolsText(module);
        line("  " + Padded(module.name, nameWidth) + "  " +
             Padded(formats::Hex(module.base, report.pointerDigits), addressWidth) + "  " +
             Padded(formats::Hex(module.size, 8), 10) + "  " +
             Padded(module.version.empty() ? "-" : module.version, versionWidth) + "  " +
             Padded(module.buildId.empty() ? "-" : module.buildId, 32) + "  " + symbols);
    }

    if (!report.others.empty()) {
        line("");
        line("Other threads:");
        for (const ReportThread& thread : report.others) {
            line("  " + Padded(formats::Hex(thread.id), 10) + "  " +
                 ShortThread(thread, report.pointerDigits));
        }
    }

    if (!report.notes.empty()) {
        line("");
        line("Notes:");
        for (const std::string& note : report.notes) {
            line("  " + note);
        }
    }
    return text;
}

std::string FormatJson(const Report& report) {
    std::vector<std::string> modules;
    for (const ReportModule& module : report.modules) {
        std::vector<std::string> mismatches;
        for (const Mismatch& mismatch : module.mismatches) {
            mismatches.push_back(JsonObject()
                                     .Add("path", JsonString(mismatch.path))
                                     .Add("why", JsonString(mismatch.why))
                                     .Text());
        }
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%08X", module.timeDateStamp);
        modules.push_back(
            JsonObject()
                .Add("name", JsonString(module.name))
                .Add("base", JsonString(formats::Hex(module.base)))
                .Add("size", JsonString(formats::Hex(module.size)))
                .Add("time_date_stamp", JsonString(stamp))
                .Add("version", OrNull(module.version))
                .Add("build_id", OrNull(module.buildId))
                .Add("age", module.age ? std::to_string(*module.age) : "null")
                .Add("debug_file", OrNull(module.debugPath))
                .Add("debug_format",
                     module.debugFile ? JsonString(module.pdb ? "pdb" : "dwarf") : "null")
                .Add("image", module.image
                                  ? JsonString(module.imagePath.empty() ? "dump" : module.imagePath)
                                  : "null")
                .Add("mismatches", JsonArray(mismatches))
                .Text());
    }
    std::vector<std::string> directories;
    for (const std::string& directory : report.symbolDirectories) {
        directories.push_back(JsonString(directory));
    }
    std::vector<std::string> others;
    for (const ReportThread& thread : report.others) {
        others.push_back(JsonThread(thread));
    }
    std::vector<std::string> notes;
    for (const std::string& note : report.notes) {
        notes.push_back(JsonString(note));
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", report.exceptionCode);
    return JsonObject()
               .Add("dump", JsonString(report.dumpPath))
               .Add("written", JsonString(report.written))
               .Add("system", JsonString(report.system))
               .Add("architecture", JsonString(report.architecture))
               .Add("symbols", JsonArray(directories))
               .Add("exception",
                    JsonObject()
                        .Add("code", JsonString(code))
                        .Add("text", JsonString(report.exception))
                        .Add("address", JsonString(formats::Hex(report.exceptionAddress)))
                        .Add("thread", std::to_string(report.crashing.id))
                        .Text())
               .Add("crashing_thread", JsonThread(report.crashing))
               .Add("modules", JsonArray(modules))
               .Add("other_threads", JsonArray(others))
               .Add("notes", JsonArray(notes))
               .Text() +
           "\n";
}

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

}  // namespace crashreport
