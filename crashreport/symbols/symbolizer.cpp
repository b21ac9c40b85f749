// Names, lines and inlined calls from DWARF or a PDB, through LLVM's readers.
#include "crashreport/symbols/symbolizer.h"

#include "crashreport/read_file.h"
#include "crashreport/symbols/pdb_frame_data.h"
#include "formats/msf.h"

#include <llvm/ADT/StringRef.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/PDB/IPDBEnumChildren.h>
#include <llvm/DebugInfo/PDB/IPDBLineNumber.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/IPDBSourceFile.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/PDBSymbol.h>
#include <llvm/DebugInfo/PDB/PDBSymbolFunc.h>
#include <llvm/DebugInfo/PDB/PDBSymbolPublicSymbol.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/Binary.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

namespace crashreport {

struct DebugInfo::Reader {
    virtual ~Reader() = default;
    virtual Kind kind() const = 0;
    virtual Symbolized Symbolize(std::uint32_t rva) const = 0;
};

namespace {

using Opened = formats::Result<std::shared_ptr<const DebugInfo>>;

std::string ErrorText(llvm::Error error) {
    return llvm::toString(std::move(error));
}

// MinGW's DWARF names C++ functions by their Itanium linkage names; a PDB's public symbols carry
// Microsoft's decorated names. Anything else (C names, a PDB's own undecorated function names)
// stays as it is.
std::string Demangle(const std::string& name) {
    if (name.rfind("_Z", 0) == 0 || name.rfind('?', 0) == 0) {
        return llvm::demangle(name);
    }
    return name;
}

std::string Known(const std::string& text) {
    return text == llvm::DILineInfo::BadString ? "" : text;
}

class DwarfReader : public DebugInfo::Reader {
public:
    DwarfReader(std::vector<std::uint8_t> bytes, std::unique_ptr<llvm::object::Binary> binary,
                std::unique_ptr<llvm::DWARFContext> context, std::uint64_t imageBase)
        : bytes_(std::move(bytes)),
          binary_(std::move(binary)),
          context_(std::move(context)),
          imageBase_(imageBase) {}

    DebugInfo::Kind kind() const override { return DebugInfo::Kind::kDwarf; }

    Symbolized Symbolize(std::uint32_t rva) const override {
        // The DWARF of a PE file speaks of addresses at the image's preferred base.
        const llvm::DILineInfoSpecifier specifier(
            llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
            llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName);
        const llvm::DIInliningInfo inlined = context_->getInliningInfoForAddress(
            {imageBase_ + rva, llvm::object::SectionedAddress::UndefSection}, specifier);
        Symbolized symbolized;
        for (std::uint32_t i = 0; i < inlined.getNumberOfFrames(); ++i) {
            const llvm::DILineInfo& frame = inlined.getFrame(i);
            symbolized.chain.push_back(
                {Demangle(Known(frame.FunctionName)), Known(frame.FileName), frame.Line});
            if (frame.StartAddress && *frame.StartAddress >= imageBase_ &&
                *frame.StartAddress - imageBase_ <= rva) {
                symbolized.functionStart =
                    static_cast<std::uint32_t>(*frame.StartAddress - imageBase_);
            }
        }
        if (symbolized.chain.size() == 1 && symbolized.chain[0].function.empty() &&
            symbolized.chain[0].file.empty()) {
            symbolized.chain.clear();
        }
        return symbolized;
    }

private:
    std::vector<std::uint8_t> bytes_;  // what binary_ and context_ read
    std::unique_ptr<llvm::object::Binary> binary_;
    std::unique_ptr<llvm::DWARFContext> context_;
    std::uint64_t imageBase_;
};

class PdbReader : public DebugInfo::Reader {
public:
    explicit PdbReader(std::unique_ptr<llvm::pdb::IPDBSession> session)
        : session_(std::move(session)) {}

    DebugInfo::Kind kind() const override { return DebugInfo::Kind::kPdb; }

    Symbolized Symbolize(std::uint32_t rva) const override {
        Symbolized symbolized;
        std::unique_ptr<llvm::pdb::PDBSymbol> function =
            session_->findSymbolByRVA(rva, llvm::pdb::PDB_SymType::Function);
        if (function == nullptr) {
            // Code without debug records (an object built without -g) still has its public
            // symbol: the name without a line. A public symbol has no size; the nearest one
            // before the address counts when it lies in the same section.
            std::uint32_t section = 0;
            std::uint32_t offset = 0;
            const auto symbol = llvm::unique_dyn_cast_or_null<llvm::pdb::PDBSymbolPublicSymbol>(
                session_->findSymbolByRVA(rva, llvm::pdb::PDB_SymType::PublicSymbol));
            if (symbol != nullptr && session_->addressForRVA(rva, section, offset) &&
                symbol->getAddressSection() == section &&
                symbol->getRelativeVirtualAddress() <= rva) {
                symbolized.chain.push_back(SourceLine{Demangle(symbol->getName()), "", 0});
                symbolized.functionStart = symbol->getRelativeVirtualAddress();
            }
            return symbolized;
        }
        // Each inlined call gets its own line from the inline site's records; the function that
        // holds the code gets the line table's, which is the outermost call's line. The native
        // reader answers these by address only, which is the RVA at load address 0.
        if (std::unique_ptr<llvm::pdb::IPDBEnumSymbols> frames =
                function->findInlineFramesByVA(rva)) {
            while (std::unique_ptr<llvm::pdb::PDBSymbol> frame = frames->getNext()) {
                SourceLine line{Demangle(frame->getName()), "", 0};
                if (auto lines = frame->findInlineeLinesByVA(rva, 1)) {
                    if (std::unique_ptr<llvm::pdb::IPDBLineNumber> first = lines->getNext()) {
                        line.line = first->getLineNumber();
                        line.file = FileName(*first);
                    }
                }
                symbolized.chain.push_back(std::move(line));
            }
        }
        SourceLine outer;
        if (const auto func =
                llvm::unique_dyn_cast_or_null<llvm::pdb::PDBSymbolFunc>(std::move(function))) {
            outer.function = Demangle(func->getName());
            symbolized.functionStart = func->getRelativeVirtualAddress();
        }
        if (auto lines = session_->findLineNumbersByRVA(rva, 1)) {
            if (std::unique_ptr<llvm::pdb::IPDBLineNumber> first = lines->getNext()) {
                outer.line = first->getLineNumber();
                outer.file = FileName(*first);
            }
        }
        symbolized.chain.push_back(std::move(outer));
        return symbolized;
    }

private:
    std::string FileName(const llvm::pdb::IPDBLineNumber& line) const {
        const std::unique_ptr<llvm::pdb::IPDBSourceFile> file =
            session_->getSourceFileById(line.getSourceFileId());
        return file == nullptr ? "" : file->getFileName();
    }

    std::unique_ptr<llvm::pdb::IPDBSession> session_;
};

// LLVM's readers report what they skip in damaged debug information on standard error; the report
// gives what it can read and keeps its output its own.
void Ignore(llvm::Error error) {
    llvm::consumeError(std::move(error));
}

}  // namespace

Opened DebugInfo::FromBytes(std::vector<std::uint8_t> bytes, const std::string& name) {
    const llvm::StringRef contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (formats::msf::IsMsf(bytes)) {
        formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> session = OpenPdb(bytes, name);
        if (!session) {
            return Opened::Failure(name + " is a damaged PDB: " + session.error());
        }
        std::unique_ptr<llvm::pdb::IPDBSession> opened = std::move(session).Take();
        opened->setLoadAddress(0);  // so that its addresses are RVAs
        return std::shared_ptr<const DebugInfo>(
            new DebugInfo(std::make_unique<PdbReader>(std::move(opened))));
    }
    llvm::Expected<std::unique_ptr<llvm::object::Binary>> binary =
        llvm::object::createBinary(llvm::MemoryBufferRef(contents, name));
    if (!binary) {
        return Opened::Failure(name +
                               " is neither a PDB nor a PE file: " + ErrorText(binary.takeError()));
    }
    const auto* coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(binary->get());
    if (coff == nullptr ||
        (coff->getPE32Header() == nullptr && coff->getPE32PlusHeader() == nullptr)) {
        return Opened::Failure(name + " is neither a PDB nor a PE file");
    }
    bool hasDwarf = false;
    for (const llvm::object::SectionRef& section : coff->sections()) {
        llvm::Expected<llvm::StringRef> sectionName = section.getName();
        if (!sectionName) {
            Ignore(sectionName.takeError());
        } else if (*sectionName == ".debug_info") {
            hasDwarf = true;
        }
    }
    if (!hasDwarf) {
        return Opened::Failure(name + " holds no DWARF debug information");
    }
    std::unique_ptr<llvm::DWARFContext> context = llvm::DWARFContext::create(
        *coff, llvm::DWARFContext::ProcessDebugRelocations::Ignore, nullptr, "", Ignore, Ignore);
    const std::uint64_t imageBase = coff->getImageBase();
    return std::shared_ptr<const DebugInfo>(new DebugInfo(std::make_unique<DwarfReader>(
        std::move(bytes), std::move(*binary), std::move(context), imageBase)));
}

Opened DebugInfo::Open(const std::string& path) {
    std::optional<std::vector<std::uint8_t>> bytes = ReadFile(path);
    if (!bytes) {
        return Opened::Failure("cannot read " + path);
    }
    return FromBytes(std::move(*bytes), path);
}

DebugInfo::DebugInfo(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
DebugInfo::~DebugInfo() = default;

DebugInfo::Kind DebugInfo::kind() const {
    return reader_->kind();
}

Symbolized DebugInfo::Symbolize(std::uint32_t rva) const {
    return reader_->Symbolize(rva);
}

}  // namespace crashreport
