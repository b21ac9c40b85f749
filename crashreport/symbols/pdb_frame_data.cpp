// A PDB opened by LLVM's native reader once its stream directory and info stream are checked,
// and its frame data.
#include "crashreport/symbols/pdb_frame_data.h"

#include "formats/msf.h"
#include "formats/pdb_identity.h"

#include <llvm/DebugInfo/CodeView/DebugFrameDataSubsection.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/Support/MemoryBuffer.h>

#include <memory>
#include <utility>
#include <vector>

namespace crashreport {
namespace {

// Compilers write programs of a few dozen tokens. Each record gets its own copy of its program,
// and many records may name one string of the string table, so a longer string is taken for damage
// and left out: the records' copies then take at most this much for each 32-byte record.
constexpr std::size_t kMaxProgramSize = 1024;

}  // namespace

formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> OpenPdb(formats::Bytes pdb,
                                                                 const std::string& name) {
    using Failed = formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>>;
    const formats::Result<std::vector<std::uint8_t>> sanitized = formats::msf::Sanitized(pdb);
    if (!sanitized) {
        return Failed::Failure("not a PDB: " + sanitized.error());
    }
    // LLVM sizes the table of named streams by the capacity it states; the identity's reader
    // refuses one out of proportion to the stream.
    if (const formats::Result<formats::PdbId> identity = formats::pdb::ReadIdentity(pdb);
        !identity) {
        return Failed::Failure(identity.error());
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

formats::Result<std::vector<FrameDataEntry>> ReadPdbFrameData(formats::Bytes pdb) {
    using Failed = formats::Result<std::vector<FrameDataEntry>>;
    formats::Result<std::unique_ptr<llvm::pdb::IPDBSession>> session = OpenPdb(pdb, "pdb");
    if (!session) {
        return Failed::Failure(session.error());
    }
    // createFromPdb makes only native sessions.
    llvm::pdb::PDBFile& file = static_cast<llvm::pdb::NativeSession&>(**session).getPDBFile();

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
                if (program && program->size() <= kMaxProgramSize) {
                    entry.program = program->str();
                } else if (!program) {
                    llvm::consumeError(program.takeError());
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace crashreport
