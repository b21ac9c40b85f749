#include "faultkeep/file_edit.h"

#include <algorithm>

namespace faultkeep {

Amended Amend(const formats::minidump::Minidump& dump,
              const std::vector<formats::minidump::Edit>& edits,
              const std::function<bool(const formats::minidump::Edit&)>& write,
              const std::function<bool(std::uint64_t size)>& cut) {
    if (std::all_of(edits.begin(), edits.end(), write)) {
        return Amended::kApplied;
    }
    // In-place edits take no new room, so on a full volume writing the old bytes back still
    // works; appended ones go with the cut.
    bool undone = true;
    for (const formats::minidump::Edit& edit : edits) {
        if (edit.offset >= dump.fileSize()) {
            continue;
        }
        const std::uint64_t size = std::min<std::uint64_t>(edit.bytes.size(),
                                                           dump.fileSize() - edit.offset);
        const auto old = dump.Bytes(formats::minidump::Location{edit.offset, size});
        undone = old && write(formats::minidump::Edit{edit.offset, {old->begin(), old->end()}}) &&
                 undone;
    }
    return cut(dump.fileSize()) && undone ? Amended::kUndone : Amended::kBroken;
}

}  // namespace faultkeep
