#include "faultkeep/decoded_dump.h"

#include <utility>

namespace faultkeep {

formats::Result<DecodedDump> DecodedDump::Parse(std::vector<std::uint8_t> bytes) {
    formats::Result<formats::minidump::Minidump> dump =
        formats::minidump::Minidump::Parse(std::move(bytes));
    if (!dump) {
        return formats::Result<DecodedDump>::Failure(dump.error());
    }
    return DecodedDump(std::move(dump).Take());
}

const formats::Result<formats::minidump::ExceptionInfo>& DecodedDump::Exception() const {
    if (!exception_) {
        exception_.emplace(dump_.Exception());
    }
    return *exception_;
}

const formats::Result<std::vector<formats::minidump::Module>>& DecodedDump::Modules() const {
    if (!modules_) {
        modules_.emplace(dump_.Modules());
    }
    return *modules_;
}

}  // namespace faultkeep
