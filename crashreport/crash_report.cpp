#include "crashreport/crash_report.h"

#include "crashreport/cfi.h"
#include "crashreport/cpu_context.h"
#include "crashreport/exception_text.h"
#include "crashreport/pdb_frame_data.h"
#include "crashreport/symbol_store.h"
#include "crashreport/x64_unwind.h"
#include "formats/cursor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace crashreport {
namespace {

using formats::Result;
using formats::minidump::Minidump;

// A stack overflow leaves hundreds of frames of the same function; the innermost ones tell where.
constexpr std::size_t kMaxFrames = 100;

// The stack walk's reads, from the dump's one index of the memory it holds (thread stacks
// included).
class DumpMemory : public Memory {
public:
    explicit DumpMemory(const Minidump& dump) : dump_(dump) {}

    std::optional<std::uint64_t> Read(std::uint64_t address, unsigned size) const override {
        const std::optional<std::vector<std::uint8_t>> bytes = dump_.ReadMemory(address, size);
        if (!bytes) {
            return std::nullopt;
        }
        if (size == 8) {
            return formats::ReadLe<std::uint64_t>(*bytes, 0);
        }
        return formats::ReadLe<std::uint32_t>(*bytes, 0);
    }

private:
    const Minidump& dump_;
};

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk).gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    }
    return bytes;
}

// What the report knows of one module of the crashed process.
struct ModuleInfo {
    formats::minidump::Module record;
    ModuleId id;
    std::optional<formats::PeImage> image;
    std::string imagePath;  // empty when the image came from the dump
    ModuleFiles files;
    std::shared_ptr<const DebugInfo> debug;
    std::string debugPath;
    std::optional<FrameDataTable> frameData;  // of an i386 module's PDB, when it has any
};

// The module's image as the loader mapped it, when the dump captured the module's memory.
std::optional<formats::PeImage> ImageInDump(const Minidump& dump,
                                            const formats::minidump::Module& module) {
    // A dump cannot hold more of a module than its own size; asking the reader for more would
    // only make it set aside room for the whole request.
    if (module.size > dump.fileSize()) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> mapped = dump.ReadMemory(module.base, module.size);
    if (!mapped) {
        return std::nullopt;
    }
    formats::Result<formats::PeImage> image =
        formats::PeImage::Parse(std::move(*mapped), formats::PeImage::Layout::kMapped);
    if (!image || image->sizeOfImage() != module.size) {
        return std::nullopt;
    }
    return std::move(image).Take();
}

ModuleInfo LoadModule(const Minidump& dump, const formats::minidump::Module& record,
                      SymbolFolders& folders, std::vector<std::string>& notes) {
    ModuleInfo info;
    info.record = record;
    info.id = {FileNameOf(record.name), record.timeDateStamp, record.size, record.pdb, true};
    info.image = ImageInDump(dump, record);
    if (!info.id.id && info.image) {
        if (const std::optional<formats::BuildId> guid = info.image->buildId()) {
            info.id.id = formats::PdbId{*guid, 0, ""};
            info.id.ageKnown = false;  // an image's bytes give the GUID alone here
        }
    }
    info.files = folders.Find(info.id, info.image.has_value());
    if (!info.image && !info.files.image.empty()) {
        if (std::optional<std::vector<std::uint8_t>> bytes = ReadFile(info.files.image)) {
            formats::Result<formats::PeImage> image =
                formats::PeImage::Parse(std::move(*bytes), formats::PeImage::Layout::kFile);
            if (image) {
                info.image = std::move(image).Take();
                info.imagePath = info.files.image;
            }
        }
    }
    for (const std::string& path : {info.files.dwarf, info.files.pdb}) {
        if (path.empty() || info.debug) {
            continue;
        }
        const Result<std::shared_ptr<const DebugInfo>> debug = DebugInfo::Open(path);
        if (debug) {
            info.debug = *debug;
            info.debugPath = path;
        } else {
            notes.push_back(debug.error());
        }
    }
    return info;
}

// The frame data of the module's PDB (found and matched to the module by the symbol folders);
// nothing when there is none, or it holds no frame data.
std::optional<FrameDataTable> LoadFrameData(const std::string& pdbPath) {
    if (pdbPath.empty()) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = ReadFile(pdbPath);
    if (!bytes) {
        return std::nullopt;
    }
    formats::Result<PdbFrameData> pdb = ReadPdbFrameData(*bytes);
    if (!pdb || pdb->table.size() == 0) {
        return std::nullopt;
    }
    return std::move(pdb).Take().table;
}

// The module offset to look up for a frame: a return address may lie past the end of its
// function, so it stands for the call just before it; the exception's own address is exact.
std::uint64_t LookupOffset(FoundBy foundBy, std::uint64_t moduleOffset) {
    return foundBy == FoundBy::kContext || moduleOffset == 0 ? moduleOffset : moduleOffset - 1;
}

const ModuleInfo* ModuleAt(const std::vector<ModuleInfo>& modules, std::uint64_t address) {
    for (const ModuleInfo& module : modules) {
        if (address >= module.record.base && address - module.record.base < module.record.size) {
            return &module;
        }
    }
    return nullptr;
}

// Where the function holding `rva` starts, from the image's unwind tables.
std::optional<std::uint32_t> FunctionStart(Architecture architecture, const formats::PeImage& image,
                                           std::uint32_t rva) {
    if (architecture == Architecture::kAmd64) {
        return X64FunctionStart(image, rva);
    }
    const std::optional<formats::PeImage::EhFrameData> ehFrame = image.EhFrame();
    if (!ehFrame) {
        return std::nullopt;
    }
    const std::optional<FdeRange> fde =
        FindFde(ehFrame->bytes, ehFrame->address, image.imageBase() + rva);
    if (!fde || fde->begin < image.imageBase()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(fde->begin - image.imageBase());
}

ReportThread WalkThread(Architecture architecture, std::uint32_t id, const Registers& context,
                        const std::vector<LoadedModule>& loaded, const Memory& memory,
                        StackBounds stack, const std::vector<ModuleInfo>& modules) {
    const Walk walk = WalkStack(architecture, context, loaded, memory, stack, kMaxFrames);
    ReportThread thread;
    thread.id = id;
    thread.cutShort = walk.cutShort;
    for (const Frame& frame : walk.frames) {
        ReportFrame reported;
        reported.foundBy = frame.foundBy;
        reported.pc = frame.pc;
        if (const ModuleInfo* module = ModuleAt(modules, frame.pc)) {
            reported.module = module->id.fileName;
            reported.moduleOffset = frame.pc - module->record.base;
            const auto rva = static_cast<std::uint32_t>(reported.moduleOffset);
            const auto inside = static_cast<std::uint32_t>(LookupOffset(frame.foundBy, rva));
            if (module->image) {
                if (const auto start = FunctionStart(architecture, *module->image, inside)) {
                    reported.functionOffset = rva - *start;
                }
            }
        }
        thread.frames.push_back(std::move(reported));
    }
    return thread;
}

// What the child process sends back: little-endian 32-bit numbers and length-prefixed text, read
// with the format layer's cursor.
void PutNumber(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
}

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Text that PutText wrote.
std::string TakeText(formats::Cursor& in) {
    const formats::Bytes text = in.Block(in.Fixed<std::uint32_t>());
    return std::string(text.begin(), text.end());
}

// One answer that the child wrote; nothing once the bytes run out.
std::optional<Symbolized> UnpackOne(formats::Cursor& in) {
    const std::uint32_t hasStart = in.Fixed<std::uint32_t>();
    const std::uint32_t start = in.Fixed<std::uint32_t>();
    const std::uint32_t count = in.Fixed<std::uint32_t>();
    Symbolized symbolized;
    if (hasStart != 0) {
        symbolized.functionStart = start;
    }
    for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
        std::string function = TakeText(in);
        std::string file = TakeText(in);
        const std::uint32_t line = in.Fixed<std::uint32_t>();
        symbolized.chain.push_back({std::move(function), std::move(file), line});
    }
    if (in.failed()) {
        return std::nullopt;
    }
    return symbolized;
}

// LLVM 14's DWARF and PDB readers dereference what a damaged file leaves dangling (fuzzing showed
// it), and a debug file can be damaged even when its id matches. So a child process asks them,
// one per debug file: when it dies, that file's frames keep module+offset and the report goes on.
std::optional<std::vector<Symbolized>> SymbolizeApart(const DebugInfo& debug,
                                                      const std::vector<std::uint32_t>& rvas) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string out;
        for (const std::uint32_t rva : rvas) {
            const Symbolized symbolized = debug.Symbolize(rva);
            PutNumber(out, symbolized.functionStart ? 1 : 0);
            PutNumber(out, symbolized.functionStart.value_or(0));
            PutNumber(out, static_cast<std::uint32_t>(symbolized.chain.size()));
            for (const SourceLine& line : symbolized.chain) {
                PutText(out, line.function);
                PutText(out, line.file);
                PutNumber(out, line.line);
            }
        }
        for (std::size_t written = 0; written < out.size();) {
            const ssize_t wrote = ::write(channel[1], out.data() + written, out.size() - written);
            if (wrote < 0 && errno != EINTR) {
                ::_exit(1);
            }
            written += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    if (child > 0) {
        char chunk[65536];
        for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno != EINTR) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    const formats::Bytes bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    formats::Cursor in(bytes, 0, bytes.size());
    std::vector<Symbolized> results;
    for (std::size_t i = 0; i < rvas.size(); ++i) {
        std::optional<Symbolized> one = UnpackOne(in);
        if (!one) {
            return std::nullopt;
        }
        results.push_back(std::move(*one));
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    return results;
}

// Names and lines for every frame whose module has its debug information at hand.
void NameFrames(const std::vector<ModuleInfo>& modules, std::vector<ReportThread*> threads,
                std::vector<std::string>& notes) {
    std::map<const ModuleInfo*, std::vector<ReportFrame*>> byModule;
    for (ReportThread* thread : threads) {
        for (ReportFrame& frame : thread->frames) {
            const ModuleInfo* module = ModuleAt(modules, frame.pc);
            if (module != nullptr && module->debug) {
                byModule[module].push_back(&frame);
            }
        }
    }
    for (const auto& [module, frames] : byModule) {
        std::vector<std::uint32_t> rvas;
        for (const ReportFrame* frame : frames) {
            rvas.push_back(static_cast<std::uint32_t>(
                LookupOffset(frame->foundBy, static_cast<std::uint32_t>(frame->moduleOffset))));
        }
        std::optional<std::vector<Symbolized>> found = SymbolizeApart(*module->debug, rvas);
        if (!found) {
            notes.push_back(module->debugPath + " could not be read: it is damaged");
            continue;
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto rva = static_cast<std::uint32_t>(frames[i]->moduleOffset);
            frames[i]->source = std::move((*found)[i].chain);
            if ((*found)[i].functionStart && *(*found)[i].functionStart <= rva) {
                frames[i]->functionOffset = rva - *(*found)[i].functionStart;
            }
        }
    }
}

std::string VersionText(const formats::minidump::FixedFileInfo& version) {
    if (version.signature != 0xFEEF04BD) {
        return "";
    }
    return std::to_string(version.fileVersionHigh >> 16) + "." +
           std::to_string(version.fileVersionHigh & 0xFFFF) + "." +
           std::to_string(version.fileVersionLow >> 16) + "." +
           std::to_string(version.fileVersionLow & 0xFFFF);
}

std::string TimeText(std::uint32_t stamp) {
    const std::time_t time = stamp;
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string SystemText(const formats::minidump::SystemInfo& system, Architecture architecture) {
    std::string text = "Windows " + std::to_string(system.majorVersion) + "." +
                       std::to_string(system.minorVersion) + " build " +
                       std::to_string(system.buildNumber);
    if (!system.servicePack.empty()) {
        text += " " + system.servicePack;
    }
    text += architecture == Architecture::kAmd64 ? ", x86-64" : ", x86";
    text += ", " + std::to_string(system.processorCount) + " processor" +
            (system.processorCount == 1 ? "" : "s");
    return text;
}

template <typename T>
Result<T> ListOf(const Minidump& dump, std::uint32_t type, Result<T> (Minidump::*read)() const) {
    if (dump.Find(type) == nullptr) {
        return T{};
    }
    return (dump.*read)();
}

}  // namespace

Result<Report> BuildReport(std::vector<std::uint8_t> bytes, const Settings& settings) {
    using Failed = Result<Report>;
    if (formats::ReadLe<std::uint32_t>(bytes, 0) != formats::minidump::kSignature) {
        return Failed::Failure("is not a minidump: it does not start with \"MDMP\"");
    }
    const Result<Minidump> parsed = Minidump::Parse(std::move(bytes));
    if (!parsed) {
        return Failed::Failure("is damaged or cut short: " + parsed.error());
    }
    const Minidump& dump = *parsed;
    if (dump.Find(formats::minidump::kExceptionStream) == nullptr) {
        return Failed::Failure("holds no exception: it was not written for a crash");
    }
    const Result<formats::minidump::ExceptionInfo> exception = dump.Exception();
    if (!exception) {
        return Failed::Failure("is damaged or cut short: " + exception.error());
    }
    if (const formats::Status whole = formats::minidump::CheckWhole(dump, exception->threadId);
        !whole) {
        return Failed::Failure("is damaged or cut short: " + whole.error());
    }
    if (dump.Find(formats::minidump::kSystemInfoStream) == nullptr) {
        return Failed::Failure("holds no system information: its processor is unknown");
    }
    const formats::minidump::SystemInfo system = *dump.System();
    if (system.processorArchitecture != formats::minidump::kArchitectureX86 &&
        system.processorArchitecture != formats::minidump::kArchitectureAmd64) {
        return Failed::Failure("is of a processor this report does not walk (architecture " +
                               std::to_string(system.processorArchitecture) + ")");
    }
    const Architecture architecture =
        system.processorArchitecture == formats::minidump::kArchitectureAmd64 ? Architecture::kAmd64
                                                                              : Architecture::kX86;
    const std::optional<Registers> context =
        ReadContext(*dump.Bytes(exception->context), architecture);
    if (!context) {
        return Failed::Failure("is damaged: the exception's context record is too short");
    }

    Report report;
    report.dumpPath = settings.dumpPath;
    report.written = TimeText(dump.header().timeDateStamp);
    report.writtenStamp = dump.header().timeDateStamp;
    report.system = SystemText(system, architecture);
    report.pointerDigits = architecture == Architecture::kAmd64 ? 16 : 8;
    report.architecture = architecture == Architecture::kAmd64 ? "x86-64" : "x86";
    report.exceptionCode = exception->code;
    const std::size_t parameters =
        std::min<std::size_t>(exception->parameterCount, exception->parameters.size());
    report.exception = DescribeException(
        exception->code, std::span(exception->parameters).first(parameters), report.pointerDigits);
    report.exceptionAddress = exception->address;

    std::vector<std::string> directories = settings.symbols;
    if (directories.empty() && !settings.buildTree.empty()) {
        directories.push_back(settings.buildTree + (architecture == Architecture::kAmd64
                                                        ? "/win64/symbols"
                                                        : "/win32/symbols"));
    }
    std::vector<std::string> present;
    for (const std::string& directory : directories) {
        std::error_code ignored;
        const bool found = std::filesystem::is_directory(directory, ignored);
        report.symbols +=
            (report.symbols.empty() ? "" : ", ") + directory + (found ? "" : " (not found)");
        if (found) {
            present.push_back(directory);
        }
    }
    report.symbolDirectories = directories;
    if (report.symbols.empty()) {
        report.symbols = "none given";
    }
    if (present.empty()) {
        report.notes.push_back("without a symbols directory, frames show as module+offset");
    }
    SymbolFolders folders(present);

    const std::vector<formats::minidump::Module> records =
        *ListOf(dump, formats::minidump::kModuleListStream, &Minidump::Modules);
    const std::vector<formats::minidump::Thread> threads =
        *ListOf(dump, formats::minidump::kThreadListStream, &Minidump::Threads);
    std::vector<ModuleInfo> modules;
    for (const formats::minidump::Module& record : records) {
        modules.push_back(LoadModule(dump, record, folders, report.notes));
        if (architecture == Architecture::kX86) {
            modules.back().frameData = LoadFrameData(modules.back().files.pdb);
        }
    }
    std::vector<LoadedModule> loaded;
    for (const ModuleInfo& module : modules) {
        loaded.push_back({module.record.base, module.record.size,
                          module.image ? &*module.image : nullptr,
                          module.frameData ? &*module.frameData : nullptr});
        ReportModule reported;
        reported.name = module.id.fileName;
        reported.base = module.record.base;
        reported.size = module.record.size;
        reported.version = VersionText(module.record.version);
        if (module.id.id) {
            reported.buildId = formats::BuildIdText(module.id.id->guid);
            if (module.id.ageKnown) {
                reported.age = module.id.id->age;
            }
        }
        reported.debugFile = module.debug != nullptr;
        reported.image = module.image.has_value();
        reported.pdb = module.debug && module.debug->kind() == DebugInfo::Kind::kPdb;
        reported.timeDateStamp = module.record.timeDateStamp;
        reported.debugPath = module.debugPath;
        reported.imagePath = module.imagePath;
        reported.mismatches = module.files.mismatches;
        report.modules.push_back(std::move(reported));
    }

    const DumpMemory memory(dump);
    const auto stackOf = [&](const formats::minidump::Thread& thread) {
        return StackBounds{thread.stackStart, thread.stackStart + thread.stack.size};
    };
    StackBounds crashingStack{context->sp(), context->sp()};
    for (const formats::minidump::Thread& thread : threads) {
        if (thread.id == exception->threadId) {
            crashingStack = stackOf(thread);
        }
    }
    // After a stack overflow the crash hand-off runs on a stack of its own, which is what the dump
    // tool saw as the thread's; the stack the exception happened on is in the memory list, added
    // by the dump tool, from the exception's stack pointer up.
    if (context->sp() < crashingStack.low || context->sp() >= crashingStack.high) {
        crashingStack = StackBounds{context->sp(), dump.HeldUpTo(context->sp())};
    }
    report.crashing = WalkThread(architecture, exception->threadId, *context, loaded, memory,
                                 crashingStack, modules);
    for (const formats::minidump::Thread& thread : threads) {
        if (thread.id == exception->threadId) {
            continue;
        }
        const std::optional<Registers> registers =
            ReadContext(*dump.Bytes(thread.context), architecture);
        if (!registers) {
            report.notes.push_back("thread " + std::to_string(thread.id) +
                                   " has no usable context");
            continue;
        }
        report.others.push_back(WalkThread(architecture, thread.id, *registers, loaded, memory,
                                           stackOf(thread), modules));
    }

    std::vector<ReportThread*> walked = {&report.crashing};
    for (ReportThread& thread : report.others) {
        walked.push_back(&thread);
    }
    NameFrames(modules, walked, report.notes);
    return report;
}

namespace {

// One crash as grouping sees it.
struct Grouped {
    std::vector<std::string> signature;
    std::uint32_t written = 0;
    std::string writtenText;
    std::string exception;
    std::vector<std::string> paths;  // newest first
};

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

std::string GroupsText(const std::vector<Grouped>& groups, std::size_t dumps) {
    std::string text = std::to_string(dumps) + (dumps == 1 ? " dump" : " dumps") + " in " +
                       std::to_string(groups.size()) + (groups.size() == 1 ? " group" : " groups") +
                       ", newest first:\n";
    for (const Grouped& group : groups) {
        text += "\n" + std::to_string(group.paths.size()) + " x  " +
                Joined(group.signature, " <- ") + "\n";
        text += "    newest:     " + group.writtenText + "\n";
        text += "    exception:  " + group.exception + "\n";
        text += "    example:    " + group.paths.front() + "\n";
    }
    return text;
}

std::string GroupsJson(const std::vector<Grouped>& groups,
                       const std::vector<std::pair<std::string, std::string>>& unreadable) {
    const auto strings = [](const std::vector<std::string>& texts) {
        std::vector<std::string> quoted;
        for (const std::string& text : texts) {
            quoted.push_back(JsonString(text));
        }
        return JsonArray(quoted);
    };
    std::vector<std::string> grouped;
    for (const Grouped& group : groups) {
        grouped.push_back(JsonObject()
                              .Add("count", std::to_string(group.paths.size()))
                              .Add("signature", strings(group.signature))
                              .Add("newest", JsonString(group.writtenText))
                              .Add("exception", JsonString(group.exception))
                              .Add("example", JsonString(group.paths.front()))
                              .Add("dumps", strings(group.paths))
                              .Text());
    }
    std::vector<std::string> failed;
    for (const auto& [path, error] : unreadable) {
        failed.push_back(
            JsonObject().Add("path", JsonString(path)).Add("error", JsonString(error)).Text());
    }
    return JsonObject()
               .Add("groups", JsonArray(grouped))
               .Add("unreadable", JsonArray(failed))
               .Text() +
           "\n";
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
    Result<Report> report = BuildReport(std::move(*bytes), settings);
    if (!report) {
        error = path + " " + report.error();
        err << "crash-report: " << error << "\n";
        return std::nullopt;
    }
    return *report;
}

}  // namespace

int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    Settings settings;
    std::vector<std::string> paths;
    bool json = false;
    bool usable = true;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--symbols" && i + 1 < arguments.size()) {
            settings.symbols.push_back(arguments[++i]);
        } else if (argument == "--build-tree" && i + 1 < arguments.size()) {
            settings.buildTree = arguments[++i];
        } else if (argument == "--json") {
            json = true;
        } else if (!argument.empty() && argument[0] != '-') {
            paths.push_back(argument);
        } else {
            usable = false;
        }
    }
    if (!usable || paths.empty()) {
        err << "usage: crash-report [--json] [--symbols DIR]... DUMP|FOLDER...\n";
        return kUsage;
    }
    std::error_code ignored;
    if (paths.size() == 1 && !std::filesystem::is_directory(paths[0], ignored)) {
        std::string error;
        const std::optional<Report> report = ReadDump(paths[0], settings, err, error);
        if (!report) {
            return kUnreadableDump;
        }
        out << (json ? FormatJson(*report) : FormatReport(*report));
        return kReported;
    }

    std::vector<std::string> dumps;
    for (const std::string& path : paths) {
        if (std::filesystem::is_directory(path, ignored)) {
            const std::vector<std::string> inFolder = DumpsIn(path);
            dumps.insert(dumps.end(), inFolder.begin(), inFolder.end());
        } else {
            dumps.push_back(path);
        }
    }
    if (dumps.empty()) {
        err << "crash-report: no dumps (*.dmp) in " << Joined(paths, ", ") << "\n";
        return kUnreadableDump;
    }
    std::map<std::vector<std::string>, std::vector<Grouped>> bySignature;
    std::vector<std::pair<std::string, std::string>> unreadable;
    std::size_t read = 0;
    for (const std::string& path : dumps) {
        std::string error;
        const std::optional<Report> report = ReadDump(path, settings, err, error);
        if (!report) {
            unreadable.emplace_back(path, error);
            continue;
        }
        ++read;
        const std::vector<std::string> signature = Signature(*report);
        bySignature[signature].push_back(
            {signature, report->writtenStamp, report->written, report->exception, {path}});
    }
    std::vector<Grouped> groups;
    for (auto& [signature, members] : bySignature) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Grouped& a, const Grouped& b) { return a.written > b.written; });
        Grouped group = members.front();
        for (std::size_t m = 1; m < members.size(); ++m) {
            group.paths.push_back(members[m].paths.front());
        }
        groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Grouped& a, const Grouped& b) { return a.written > b.written; });
    if (read > 0 || json) {
        out << (json ? GroupsJson(groups, unreadable) : GroupsText(groups, read));
    }
    return unreadable.empty() ? kReported : kUnreadableDump;
}

}  // namespace crashreport
