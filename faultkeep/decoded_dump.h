// A dump as faultkeep reads it back: parsed once, and each stream that its additions and its
// check look into decoded at most once, on first use, however many of them ask.
#pragma once

#include "formats/minidump_reader.h"
#include "formats/result.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace faultkeep {

class DecodedDump {
public:
    // Fails as formats::minidump::Minidump::Parse does.
    static formats::Result<DecodedDump> Parse(std::vector<std::uint8_t> bytes);

    const formats::minidump::Minidump& dump() const { return dump_; }

    const formats::Result<formats::minidump::ExceptionInfo>& Exception() const;
    // Decoded by the reader as it parses.
    const formats::Result<std::vector<formats::minidump::Thread>>& Threads() const {
        return dump_.Threads();
    }
    const formats::Result<std::vector<formats::minidump::Module>>& Modules() const;

private:
    explicit DecodedDump(formats::minidump::Minidump dump) : dump_(std::move(dump)) {}

    formats::minidump::Minidump dump_;
    // Filled on first use; a DecodedDump is used by one thread.
    mutable std::optional<formats::Result<formats::minidump::ExceptionInfo>> exception_;
    mutable std::optional<formats::Result<std::vector<formats::minidump::Module>>> modules_;
};

}  // namespace faultkeep
