// Changes to a written dump file, worked out by portable code and applied by faultkeep. An
// amendment is all or nothing: one that fails part-way is undone, so that the dump is left as
// dbghelp wrote it. Portable, so that the undoing is tested natively; the file is reached through
// the caller.
#pragma once

#include "formats/minidump_reader.h"
#include "formats/minidump_writer.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace faultkeep {

// How an amendment went.
enum class Amended {
    kApplied,
    kUndone,  // a write failed (a full volume, say): the file is as it was
    kBroken,  // a write failed and so did undoing it: the file is neither
};

// Writes `edits` in order to the file that holds `dump`, through `write` (false when a write
// fails). When one fails, writes back the bytes `dump` had under every edit inside it, and cuts
// the file back to its size through `cut` (false when that fails).
Amended Amend(const formats::minidump::Minidump& dump,
              const std::vector<formats::minidump::Edit>& edits,
              const std::function<bool(const formats::minidump::Edit&)>& write,
              const std::function<bool(std::uint64_t size)>& cut);

}  // namespace faultkeep
