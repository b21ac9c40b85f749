// A PDB opened by LLVM's native reader once its stream directory is checked, its identity, and
// its frame data.
#include "crashreport/symbols/pdb_frame_data.h"

#include "formats/msf.h"
#include "formats/pdb_layout.h"

#include <llvm/DebugInfo/CodeView/DebugFrameDataSubsection.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/InfoStream.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/DebugInfo/PDB/Native/RawConstants.h>
#include <llvm/Support/BinaryStreamReader.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace crashreport {
namespace {

// The info stream ends in the table of named streams (the string table's among them). A writer
// makes the table about as large as its entries, so a capacity beyond a few entries for each byte
// of the whole stream is damage.
bool NamedStreamTableFits(const llvm::pdb::PDBFile& file) {
    llvm::Expected<std::unique_ptr<llvm::msf::MappedBlockStream>> stream =
        file.safelyCreateIndexedStream(llvm::pdb::StreamPDB);
    if (!stream) {
        llvm::consumeError(stream.takeError());
        return false;
    }
    llvm::BinaryStreamReader reader(**stream);
    std::uint32_t stringsSize = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    llvm::Error error = reader.skip(formats::pdb::kInfoHeaderSize);
    if (!error) {
        error = reader.readInteger(stringsSize);
    }
    if (!error) {
        error = reader.skip(stringsSize);
    }
    if (!error) {
        error = reader.readInteger(size);
    }
    if (!error) {
        error = reader.readInteger(capacity);
    }
    if (error) {
        llvm::consumeError(std::move(error));
        return false;
    }
    return capacity <= 8 * static_cast<std::uint64_t>(reader.getLength());
}

}  // namespace

formats::Result<formats::PdbId> ReadPdbIdentity(llvm::pdb::PDBFile& file) {
    using Failed = formats::Result<formats::PdbId>;
    if (!NamedStreamTableFits(file)) {
        return Failed::Failure("the info stream's table of named streams does not fit it");
    }
    llvm::Expected<llvm::pdb::InfoStream&> info = file.getPDBInfoStream();
    if (!info) {
        return Failed::Failure("the info stream does not read: " +
                               llvm::toString(info.takeError()));
    }
    formats::PdbId identity;
    const llvm::codeview::GUID guid = info->getGuid();
    std::copy(std::begin(guid.Guid), std::end(guid.Guid), identity.guid.begin());
    identity.age = info->getAge();
    if (file.hasPDBDbiStream()) {
        llvm::Expected<llvm::pdb::DbiStream&> dbi = file.getPDBDbiStream();
        if (dbi) {
            identity.age = dbi->getAge();
        } else {
            llvm::consumeError(dbi.takeError());
        }
    }
    return identity;
}

formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> OpenPdb(formats::Bytes pdb,
                                                                 const std::string& name) {
    using Failed = formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>>;
    const formats::Result<std::vector<std::uint8_t>> sanitized = formats::msf::Sanitized(pdb);
    if (!sanitized) {
        return Failed::Failure("not a PDB: " + sanitized.error());
    }
    const llvm::StringRef contents(reinterpret_cast<const char*>(sanitized->data()),
                                   sanitized->size());
    std::unique_ptr<llvm::pdb::IPDBSession> session;
    if (llvm::Error error = llvm::pdb::NativeSession::createFromPdb(
            llvm::MemoryBuffer::getMemBufferCopy(contents, name), session)) {
        return Failed::Failure("not a PDB: " + llvm::toString(std::move(error)));
    }
    return session;
}

formats::Result<PdbFrameData> ReadPdbFrameData(formats::Bytes pdb) {
    using Failed = formats::Result<PdbFrameData>;
    formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> session = OpenPdb(pdb, "pdb");
    if (!session) {
        return Failed::Failure(session.error());
    }
    // createFromPdb makes only native sessions.
    llvm::pdb::PDBFile& file = static_cast<llvm::pdb::NativeSession&>(**session).getPDBFile();
    const formats::Result<formats::PdbId> identity = ReadPdbIdentity(file);
    if (!identity) {
        return Failed::Failure(identity.error());
    }

    std::vector<FrameDataEntry> entries;
    llvm::Expected<llvm::pdb::DbiStream&> dbi = file.getPDBDbiStream();
    if (!dbi) {
        llvm::consumeError(dbi.takeError());
    } else if (dbi->hasNewFpoRecords()) {
        llvm::Expected<llvm::pdb::PDBStringTable&> strings = file.getStringTable();
        if (!strings) {
            llvm::consumeError(strings.takeError());
        }
        for (const llvm::codeview::FrameData& record : dbi->getNewFpoRecords()) {
            FrameDataEntry entry;
            entry.rvaStart = record.RvaStart;
            entry.codeSize = record.CodeSize;
            entry.localSize = record.LocalSize;
            entry.paramsSize = record.ParamsSize;
            entry.savedRegsSize = record.SavedRegsSize;
            if (strings) {
                llvm::Expected<llvm::StringRef> program = strings->getStringForID(record.FrameFunc);
                if (program) {
                    entry.program = program->str();
                } else {
                    llvm::consumeError(program.takeError());
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    return PdbFrameData{*identity, FrameDataTable(std::move(entries))};
}

}  // namespace crashreport
