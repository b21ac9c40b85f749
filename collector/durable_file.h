// Files that are whole or absent: written aside, flushed to the disk, renamed into place, and the
// directory flushed so that the rename itself survives a power cut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace collector {

// Why a write failed: the errno and a line for a person.
struct WriteFailure {
    int error = 0;
    std::string message;

    // The disk or the user's quota is full, or the process may write no larger file: the store
    // cannot take more now, though nothing is wrong with what was sent.
    bool NoRoom() const;
};

// Called before each file is written, with its final path; a non-zero answer is an errno that
// the write then fails with, as if the system had said it. Tests fill the disk this way.
using WriteHook = std::function<int(const std::string& path)>;

// The suffix of a file being written aside; such a file is never the store's and may be removed.
inline constexpr char kPartialSuffix[] = ".partial";

// Writes `bytes` to `path` whole or not at all (on failure nothing is left at `path` or aside),
// and returns once the file and its name are on the disk.
std::optional<WriteFailure> WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       const WriteHook& hook = {});

// Flushes the directory `path` (its entries: names created, renamed or removed).
std::optional<WriteFailure> SyncDirectory(const std::string& path);

// Creates the directory `path` with mode 0700 when it does not exist; true when it exists after.
bool MakePrivateDirectory(const std::string& path);

}  // namespace collector
