// The symbolizing child's two asks, and the encoding of their answers both ways.
#include "crashreport/symbols/symbolizing_child.h"

#include "formats/byte_writer.h"
#include "formats/cursor.h"

#include <utility>

namespace crashreport {
namespace {

formats::Bytes BytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string TextOf(const formats::ByteWriter& out) {
    return std::string(out.bytes().begin(), out.bytes().end());
}

// One answer that PackSymbolized wrote; nothing once the bytes run out.
std::optional<Symbolized> UnpackOne(formats::Cursor& in) {
    const std::uint32_t hasStart = in.Fixed<std::uint32_t>();
    const std::uint32_t start = in.Fixed<std::uint32_t>();
    const std::uint32_t count = in.Fixed<std::uint32_t>();
    Symbolized symbolized;
    if (hasStart != 0) {
        symbolized.functionStart = start;
    }
    for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
        std::string function = in.PrefixedText();
        std::string file = in.PrefixedText();
        const std::uint32_t line = in.Fixed<std::uint32_t>();
        symbolized.chain.push_back({std::move(function), std::move(file), line});
    }
    if (in.failed()) {
        return std::nullopt;
    }
    return symbolized;
}

// The symbolizing program's path and its arguments for one ask (symbols_program.cpp reads them).
std::vector<std::string> Command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ProgramBeside(kSymbolsProgram));
    return arguments;
}

}  // namespace

std::string PackSymbolized(const SymbolizedFile& symbolized) {
    formats::ByteWriter out;
    out.U32(static_cast<std::uint32_t>(symbolized.read.value_or(~std::uint32_t{0})))
        .U32(static_cast<std::uint32_t>(symbolized.failures.size()));
    for (const std::string& failure : symbolized.failures) {
        out.PrefixedText(failure);
    }
    for (const Symbolized& answer : symbolized.answers) {
        out.U32(answer.functionStart ? 1 : 0)
            .U32(answer.functionStart.value_or(0))
            .U32(static_cast<std::uint32_t>(answer.chain.size()));
        for (const SourceLine& line : answer.chain) {
            out.PrefixedText(line.function).PrefixedText(line.file).U32(line.line);
        }
    }
    return TextOf(out);
}

std::optional<SymbolizedFile> UnpackSymbolized(formats::Bytes bytes, std::size_t paths,
                                               std::size_t rvas) {
    formats::Cursor in(bytes, 0, bytes.size());
    SymbolizedFile symbolized;
    const std::uint32_t read = in.Fixed<std::uint32_t>();
    const std::uint32_t failures = in.Fixed<std::uint32_t>();
    if (read != ~std::uint32_t{0}) {
        if (read >= paths) {
            return std::nullopt;
        }
        symbolized.read = read;
    }
    // Every file before the one read failed, or every file when none was.
    if (failures != symbolized.read.value_or(paths)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < failures && !in.failed(); ++i) {
        symbolized.failures.push_back(in.PrefixedText());
    }
    for (std::size_t i = 0; symbolized.read && i < rvas && !in.failed(); ++i) {
        std::optional<Symbolized> one = UnpackOne(in);
        if (!one) {
            return std::nullopt;
        }
        symbolized.answers.push_back(std::move(*one));
    }
    if (in.failed() || !in.atEnd()) {
        return std::nullopt;
    }
    return symbolized;
}

std::string PackFrameData(const std::vector<FrameDataEntry>& entries) {
    formats::ByteWriter out;
    out.U32(static_cast<std::uint32_t>(entries.size()));
    for (const FrameDataEntry& entry : entries) {
        out.U32(entry.rvaStart)
            .U32(entry.codeSize)
            .U32(entry.localSize)
            .U32(entry.paramsSize)
            .U32(entry.savedRegsSize)
            .PrefixedText(entry.program);
    }
    return TextOf(out);
}

std::optional<std::vector<FrameDataEntry>> UnpackFrameData(formats::Bytes bytes) {
    formats::Cursor in(bytes, 0, bytes.size());
    const std::uint32_t count = in.Fixed<std::uint32_t>();
    std::vector<FrameDataEntry> entries;
    for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
        FrameDataEntry entry;
        entry.rvaStart = in.Fixed<std::uint32_t>();
        entry.codeSize = in.Fixed<std::uint32_t>();
        entry.localSize = in.Fixed<std::uint32_t>();
        entry.paramsSize = in.Fixed<std::uint32_t>();
        entry.savedRegsSize = in.Fixed<std::uint32_t>();
        entry.program = in.PrefixedText();
        entries.push_back(std::move(entry));
    }
    if (in.failed() || !in.atEnd()) {
        return std::nullopt;
    }
    return entries;
}

formats::Result<SymbolizedFile> SymbolizeApart(const std::vector<std::string>& paths,
                                               const std::vector<std::uint32_t>& rvas,
                                               ChildLimits limits) {
    using Failed = formats::Result<SymbolizedFile>;
    std::vector<std::string> arguments{"symbolize", std::to_string(paths.size())};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    for (const std::uint32_t rva : rvas) {
        arguments.push_back(std::to_string(rva));
    }
    const formats::Result<std::string> answer =
        RunProgramApart(Command(std::move(arguments)), limits);
    if (!answer) {
        return Failed::Failure(answer.error());
    }
    std::optional<SymbolizedFile> symbolized =
        UnpackSymbolized(BytesOf(*answer), paths.size(), rvas.size());
    if (!symbolized) {
        return Failed::Failure("it is damaged");
    }
    return std::move(*symbolized);
}

formats::Result<std::vector<FrameDataEntry>> ReadFrameDataApart(const std::string& path,
                                                                ChildLimits limits) {
    using Failed = formats::Result<std::vector<FrameDataEntry>>;
    const formats::Result<std::string> answer =
        RunProgramApart(Command({"frame-data", path}), limits);
    if (!answer) {
        return Failed::Failure(answer.error());
    }
    std::optional<std::vector<FrameDataEntry>> entries = UnpackFrameData(BytesOf(*answer));
    if (!entries) {
        return Failed::Failure("it is damaged");
    }
    return std::move(*entries);
}

}  // namespace crashreport
