#include "faultkeep/retention.h"

#include "faultkeep/dump_names.h"

#include <algorithm>
#include <optional>

namespace faultkeep {

std::vector<std::wstring> DumpsToDelete(const std::wstring& tag,
                                        const std::vector<FoundFile>& files,
                                        const std::wstring& newest, std::size_t keep,
                                        std::uint64_t maxBytes) {
    struct Dump {
        DumpAge age;
        const FoundFile* file;
    };
    const std::optional<DumpAge> newestAge = AgeOfDump(tag, newest);
    std::uint64_t bytesKept = 0;  // the newest dump's, until the others are counted
    std::vector<Dump> others;
    for (const FoundFile& file : files) {
        std::optional<DumpAge> age = AgeOfDump(tag, file.name);
        if (!age) {
            continue;
        }
        if (age == newestAge) {
            bytesKept = file.size;
        } else {
            others.push_back(Dump{std::move(*age), &file});
        }
    }
    // Newest first.
    std::sort(others.begin(), others.end(),
              [](const Dump& left, const Dump& right) { return left.age > right.age; });
    const std::size_t othersKept = keep == 0 ? 0 : keep - 1;
    std::size_t kept = 0;
    for (; kept < others.size() && kept < othersKept; ++kept) {
        const std::uint64_t room = bytesKept < maxBytes ? maxBytes - bytesKept : 0;
        if (others[kept].file->size > room) {
            break;
        }
        bytesKept += others[kept].file->size;
    }
    std::vector<std::wstring> doomed;
    for (std::size_t i = others.size(); i-- > kept;) {
        doomed.push_back(others[i].file->name);
    }
    return doomed;
}

}  // namespace faultkeep
