#include "crashreport/crash_report.h"

#include "crashreport/cfi.h"
#include "crashreport/cpu_context.h"
#include "crashreport/exception_text.h"
#include "crashreport/pdb_frame_data.h"
#include "crashreport/symbol_store.h"
#include "crashreport/x64_unwind.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace crashreport {
namespace {

using minidump::Minidump;
using minidump::Result;

// A stack overflow leaves hundreds of frames of the same function; the innermost ones tell where.
constexpr std::size_t kMaxFrames = 100;
// Enough of a debug file for its PE headers (the image base that addr2line's addresses use).
constexpr std::size_t kHeaderBytes = 64 * 1024;

// The stacks are in the memory list as well; reading them from the thread list first also serves
// a dump whose writer did not repeat them there.
class DumpMemory : public Memory {
public:
    DumpMemory(const Minidump& dump, const std::vector<minidump::Thread>& threads) : dump_(dump) {
        for (const minidump::Thread& thread : threads) {
            if (const auto bytes = dump.Bytes(thread.stack)) {
                stacks_.push_back({thread.stackStart, *bytes});
            }
        }
    }

    std::optional<std::uint64_t> Read(std::uint64_t address, unsigned size) const override {
        for (const auto& [start, bytes] : stacks_) {
            if (address >= start && address - start < bytes.size()) {
                const std::optional<std::uint64_t> value = Decode(bytes, address - start, size);
                if (value) {
                    return value;
                }
            }
        }
        const std::optional<std::vector<std::uint8_t>> bytes = dump_.ReadMemory(address, size);
        if (!bytes) {
            return std::nullopt;
        }
        return Decode(*bytes, 0, size);
    }

private:
    static std::optional<std::uint64_t> Decode(Bytes bytes, std::uint64_t at, unsigned size) {
        if (size == 8) {
            return ReadLe<std::uint64_t>(bytes, at);
        }
        return ReadLe<std::uint32_t>(bytes, at);
    }

    const Minidump& dump_;
    std::vector<std::pair<std::uint64_t, Bytes>> stacks_;
};

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path,
                                                  std::size_t limit = SIZE_MAX) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    while (bytes.size() < limit && file.read(chunk, sizeof chunk).gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    }
    if (bytes.size() > limit) {
        bytes.resize(limit);
    }
    return bytes;
}

// What the report knows of one module of the crashed process.
struct ModuleInfo {
    minidump::Module record;
    std::string fileName;
    std::optional<PeImage> image;
    std::optional<BuildId> buildId;
    std::string debugFile;  // empty when the symbols directory has none
    std::uint64_t debugImageBase = 0;
    std::optional<FrameDataTable> frameData;  // of an i386 module's PDB, when it has any
};

// The module's image: from the dump when it captured the module's memory, else from the symbols
// directory, where the key (time stamp and size) comes straight from the module record.
std::optional<PeImage> FindImage(const Minidump& dump, const minidump::Module& module,
                                 const std::string& fileName, const std::string& symbols) {
    // A dump cannot hold more of a module than its own size; asking the reader for more would
    // only make it set aside room for the whole request.
    std::optional<std::vector<std::uint8_t>> mapped;
    if (module.size <= dump.fileSize()) {
        mapped = dump.ReadMemory(module.base, module.size);
    }
    if (mapped) {
        std::optional<PeImage> image = PeImage::Parse(std::move(*mapped), PeImage::Layout::kMapped);
        if (image && image->sizeOfImage() == module.size) {
            return image;
        }
    }
    if (symbols.empty()) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> file =
        ReadFile(ImagePath(symbols, fileName, module.timeDateStamp, module.size));
    if (!file) {
        return std::nullopt;
    }
    std::optional<PeImage> image = PeImage::Parse(std::move(*file), PeImage::Layout::kFile);
    if (!image || image->timeDateStamp() != module.timeDateStamp ||
        image->sizeOfImage() != module.size) {
        return std::nullopt;
    }
    return image;
}

ModuleInfo LoadModule(const Minidump& dump, const minidump::Module& record,
                      const std::string& symbols) {
    ModuleInfo info;
    info.record = record;
    info.fileName = FileNameOf(record.name);
    info.image = FindImage(dump, record, info.fileName, symbols);
    if (record.pdb) {
        info.buildId = record.pdb->guid;
    } else if (info.image) {
        info.buildId = info.image->buildId();
    }
    if (info.buildId && !symbols.empty()) {
        const std::string path = DebugFilePath(symbols, *info.buildId);
        if (std::optional<std::vector<std::uint8_t>> head = ReadFile(path, kHeaderBytes)) {
            if (std::optional<PeImage> headers =
                    PeImage::Parse(std::move(*head), PeImage::Layout::kFile)) {
                info.debugFile = path;
                info.debugImageBase = headers->imageBase();
            }
        }
    }
    return info;
}

// Where the module's PDB lies: where its CodeView record says the linker wrote it.
std::string ModulePdbPath(const minidump::Module& record) {
    return record.pdb ? record.pdb->pdbName : "";
}

// The frame data of the module's PDB, from a PDB whose identity (GUID and age) is the one the
// module's CodeView record names; nothing when there is none such, or it holds no frame data.
std::optional<FrameDataTable> LoadFrameData(const minidump::Module& record) {
    // Only a plain file: the path comes from the dump, which could name a device that never ends.
    const std::string path = ModulePdbPath(record);
    std::error_code ignored;
    if (path.empty() || !std::filesystem::is_regular_file(path, ignored)) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = ReadFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<PdbFrameData> pdb = ReadPdbFrameData(*bytes);
    if (!pdb || pdb->guid != record.pdb->guid || pdb->age != record.pdb->age ||
        pdb->table.size() == 0) {
        return std::nullopt;
    }
    return std::move(pdb->table);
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
std::optional<std::uint32_t> FunctionStart(Architecture architecture, const PeImage& image,
                                           std::uint32_t rva) {
    if (architecture == Architecture::kAmd64) {
        return X64FunctionStart(image, rva);
    }
    const std::optional<PeImage::EhFrameData> ehFrame = image.EhFrame();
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
            reported.module = module->fileName;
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

// Names and lines for every frame, one addr2line run per debug file.
void NameFrames(Architecture architecture, const std::vector<ModuleInfo>& modules,
                std::vector<ReportThread*> threads, std::vector<std::string>& notes) {
    const std::string tool = architecture == Architecture::kAmd64 ? "x86_64-w64-mingw32-addr2line"
                                                                  : "i686-w64-mingw32-addr2line";
    std::map<const ModuleInfo*, std::vector<ReportFrame*>> byModule;
    for (ReportThread* thread : threads) {
        for (ReportFrame& frame : thread->frames) {
            const ModuleInfo* module = ModuleAt(modules, frame.pc);
            if (module != nullptr && !module->debugFile.empty()) {
                byModule[module].push_back(&frame);
            }
        }
    }
    for (const auto& [module, frames] : byModule) {
        std::vector<std::uint64_t> addresses;
        for (const ReportFrame* frame : frames) {
            addresses.push_back(module->debugImageBase +
                                LookupOffset(frame->foundBy, frame->moduleOffset));
        }
        std::string error;
        const std::optional<std::vector<InlineChain>> chains =
            Symbolize(tool, module->debugFile, addresses, error);
        if (!chains) {
            notes.push_back(error);
            continue;
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            frames[i]->source = (*chains)[i];
        }
    }
}

std::string VersionText(const minidump::FixedFileInfo& version) {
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

std::string SystemText(const minidump::SystemInfo& system, Architecture architecture) {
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
    if (ReadLe<std::uint32_t>(bytes, 0) != minidump::kSignature) {
        return Failed::Failure("is not a minidump: it does not start with \"MDMP\"");
    }
    const Result<Minidump> parsed = Minidump::Parse(std::move(bytes));
    if (!parsed) {
        return Failed::Failure("is damaged or cut short: " + parsed.error());
    }
    const Minidump& dump = *parsed;
    if (dump.Find(minidump::kExceptionStream) == nullptr) {
        return Failed::Failure("holds no exception: it was not written for a crash");
    }
    const Result<minidump::ExceptionInfo> exception = dump.Exception();
    if (!exception) {
        return Failed::Failure("is damaged or cut short: " + exception.error());
    }
    if (const std::string damage = minidump::CheckWhole(dump, exception->threadId);
        !damage.empty()) {
        return Failed::Failure("is damaged or cut short: " + damage);
    }
    if (dump.Find(minidump::kSystemInfoStream) == nullptr) {
        return Failed::Failure("holds no system information: its processor is unknown");
    }
    const minidump::SystemInfo system = *dump.System();
    if (system.processorArchitecture != minidump::kArchitectureX86 &&
        system.processorArchitecture != minidump::kArchitectureAmd64) {
        return Failed::Failure("is of a processor this report does not walk (architecture " +
                               std::to_string(system.processorArchitecture) + ")");
    }
    const Architecture architecture = system.processorArchitecture == minidump::kArchitectureAmd64
                                          ? Architecture::kAmd64
                                          : Architecture::kX86;
    const std::optional<Registers> context =
        ReadContext(*dump.Bytes(exception->context), architecture);
    if (!context) {
        return Failed::Failure("is damaged: the exception's context record is too short");
    }

    Report report;
    report.dumpPath = settings.dumpPath;
    report.written = TimeText(dump.header().timeDateStamp);
    report.system = SystemText(system, architecture);
    report.pointerDigits = architecture == Architecture::kAmd64 ? 16 : 8;
    const std::size_t parameters =
        std::min<std::size_t>(exception->parameterCount, exception->parameters.size());
    report.exception = DescribeException(
        exception->code, std::span(exception->parameters).first(parameters), report.pointerDigits);
    report.exceptionAddress = exception->address;

    std::string symbols = settings.symbols;
    if (symbols.empty() && !settings.buildTree.empty()) {
        symbols = settings.buildTree +
                  (architecture == Architecture::kAmd64 ? "/win64/symbols" : "/win32/symbols");
    }
    std::error_code ignored;
    const bool haveSymbols = !symbols.empty() && std::filesystem::is_directory(symbols, ignored);
    report.symbols = symbols.empty() ? "none given" : symbols + (haveSymbols ? "" : " (not found)");
    if (!haveSymbols) {
        report.notes.push_back("without a symbols directory, frames show as module+offset");
    }

    const std::vector<minidump::Module> records =
        *ListOf(dump, minidump::kModuleListStream, &Minidump::Modules);
    const std::vector<minidump::Thread> threads =
        *ListOf(dump, minidump::kThreadListStream, &Minidump::Threads);
    std::vector<ModuleInfo> modules;
    for (const minidump::Module& record : records) {
        modules.push_back(LoadModule(dump, record, haveSymbols ? symbols : ""));
        if (architecture == Architecture::kX86) {
            modules.back().frameData = LoadFrameData(record);
        }
    }
    std::vector<LoadedModule> loaded;
    for (const ModuleInfo& module : modules) {
        loaded.push_back({module.record.base, module.record.size,
                          module.image ? &*module.image : nullptr,
                          module.frameData ? &*module.frameData : nullptr});
        report.modules.push_back({module.fileName, module.record.base, module.record.size,
                                  VersionText(module.record.version),
                                  module.buildId ? BuildIdText(*module.buildId) : "",
                                  !module.debugFile.empty(), module.image.has_value()});
    }

    const DumpMemory memory(dump, threads);
    const auto stackOf = [&](const minidump::Thread& thread) {
        return StackBounds{thread.stackStart, thread.stackStart + thread.stack.size};
    };
    StackBounds crashingStack{context->sp(), context->sp()};
    for (const minidump::Thread& thread : threads) {
        if (thread.id == exception->threadId) {
            crashingStack = stackOf(thread);
        }
    }
    report.crashing = WalkThread(architecture, exception->threadId, *context, loaded, memory,
                                 crashingStack, modules);
    for (const minidump::Thread& thread : threads) {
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
    NameFrames(architecture, modules, walked, report.notes);
    return report;
}

int Main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    Settings settings;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if ((argument == "--symbols" || argument == "--build-tree") && i + 1 < arguments.size()) {
            (argument == "--symbols" ? settings.symbols : settings.buildTree) = arguments[++i];
        } else if (settings.dumpPath.empty() && !argument.empty() && argument[0] != '-') {
            settings.dumpPath = argument;
        } else {
            settings.dumpPath.clear();
            break;
        }
    }
    if (settings.dumpPath.empty()) {
        err << "usage: crash-report DUMP [--symbols DIR]\n";
        return kUsage;
    }
    std::optional<std::vector<std::uint8_t>> bytes = ReadFile(settings.dumpPath);
    if (!bytes) {
        err << "crash-report: cannot read " << settings.dumpPath << ": " << std::strerror(errno)
            << "\n";
        return kUnreadableDump;
    }
    const Result<Report> report = BuildReport(std::move(*bytes), settings);
    if (!report) {
        err << "crash-report: " << settings.dumpPath << " " << report.error() << "\n";
        return kUnreadableDump;
    }
    out << FormatReport(*report);
    return kReported;
}

}  // namespace crashreport
