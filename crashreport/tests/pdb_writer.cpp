// A PDB of frame data through LLVM's PDBFileBuilder.
#include "crashreport/tests/pdb_writer.h"

#include <llvm/DebugInfo/CodeView/CodeView.h>
#include <llvm/DebugInfo/CodeView/GUID.h>
#include <llvm/DebugInfo/MSF/MSFBuilder.h>
#include <llvm/DebugInfo/PDB/Native/DbiStreamBuilder.h>
#include <llvm/DebugInfo/PDB/Native/InfoStreamBuilder.h>
#include <llvm/DebugInfo/PDB/Native/PDBFileBuilder.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTableBuilder.h>
#include <llvm/DebugInfo/PDB/Native/RawConstants.h>
#include <llvm/DebugInfo/PDB/Native/TpiStreamBuilder.h>
#include <llvm/DebugInfo/PDB/PDBTypes.h>
#include <llvm/Support/Allocator.h>
#include <llvm/Support/Error.h>

#include <algorithm>

namespace crashreport::testing {

formats::Status WriteFrameDataPdb(const std::string& path, const formats::PdbId& id,
                                  const std::vector<FrameDataEntry>& entries) {
    const auto failed = [](llvm::Error error) {
        return formats::Status::Failure(llvm::toString(std::move(error)));
    };
    llvm::BumpPtrAllocator allocator;
    llvm::pdb::PDBFileBuilder builder(allocator);
    if (llvm::Error error = builder.initialize(4096)) {
        return failed(std::move(error));
    }
    for (std::uint32_t n = 0; n < llvm::pdb::kSpecialStreamCount; ++n) {
        llvm::Expected<std::uint32_t> stream = builder.getMsfBuilder().addStream(0);
        if (!stream) {
            return failed(stream.takeError());
        }
    }
    llvm::codeview::GUID guid{};
    std::copy(id.guid.begin(), id.guid.end(), std::begin(guid.Guid));
    llvm::pdb::InfoStreamBuilder& info = builder.getInfoBuilder();
    info.setVersion(llvm::pdb::PdbImplVC70);
    info.setSignature(0x5E000000);
    info.setAge(id.age);
    info.setGuid(guid);
    info.addFeature(llvm::pdb::PdbRaw_FeatureSig::VC140);
    llvm::pdb::DbiStreamBuilder& dbi = builder.getDbiBuilder();
    dbi.setVersionHeader(llvm::pdb::PdbDbiV70);
    dbi.setAge(id.age);
    dbi.setMachineType(llvm::pdb::PDB_Machine::x86);
    dbi.setBuildNumber(14, 11);
    builder.getTpiBuilder().setVersionHeader(llvm::pdb::PdbTpiV80);
    builder.getIpiBuilder().setVersionHeader(llvm::pdb::PdbTpiV80);
    for (const FrameDataEntry& entry : entries) {
        llvm::codeview::FrameData record{};
        record.RvaStart = entry.rvaStart;
        record.CodeSize = entry.codeSize;
        record.LocalSize = entry.localSize;
        record.ParamsSize = entry.paramsSize;
        record.FrameFunc = builder.getStringTableBuilder().insert(entry.program);
        record.SavedRegsSize = static_cast<std::uint16_t>(entry.savedRegsSize);
        record.Flags = llvm::codeview::FrameData::IsFunctionStart;
        dbi.addNewFpoData(record);
    }
    if (llvm::Error error = builder.commit(path, nullptr)) {
        return failed(std::move(error));
    }
    return formats::Status::Ok();
}

}  // namespace crashreport::testing
