// Which of its own dumps faultkeep removes from the dump directory once it has written one.
// Portable, so that it is tested natively and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace faultkeep {

// How many of its own dumps a directory keeps, the one just written included.
inline constexpr std::size_t kDumpsKept = 20;
// How many bytes of its own dumps a directory keeps at most, the one just written included.
inline constexpr std::uint64_t kDumpBytesKept = std::uint64_t{128} << 20;

// A file found in the dump directory.
struct FoundFile {
    std::wstring name;
    std::uint64_t size = 0;
};

// The names among `files` to delete so that `newest` (the dump just written, kept whatever its
// time and size) and the newest other dumps of `tag` (dump_names.h) remain: at most `keep` dumps
// and `maxBytes` bytes in all. Other dumps are kept newest first while both bounds hold; the
// first that would break one goes, and every older one with it, so that what remains is always
// the newest. Names that are not dumps of `tag` are never returned, nor are dumps being written
// (their temporary names are no dump's). Oldest first.
std::vector<std::wstring> DumpsToDelete(const std::wstring& tag,
                                        const std::vector<FoundFile>& files,
                                        const std::wstring& newest, std::size_t keep,
                                        std::uint64_t maxBytes);

}  // namespace faultkeep
