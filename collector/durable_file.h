// Files that are whole or absent: written aside, flushed to the disk, renamed into place, and the
// directory flushed so that the rename itself survives a power cut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace collector {

// Why a write failed: the errno and a line for a person.
struct WriteFailure {
    int error = 0;
    std::string message;
    // Not the disk: the store's budget for dumps cannot take this one, even with its oldest dumps
    // deleted. Trying again soon does not help.
    bool overBudget = false;

    // The disk or the user's quota is full, or the process may write no larger file: the store
    // cannot take more now, though nothing is wrong with what was sent. Never so when overBudget.
    bool NoRoom() const;
};

// One step of making a file or a row durable, as a test watches them.
enum class StepKind {
    kCreate,       // the file aside is created
    kWrite,        // bytes are written to it
    kFlushFile,    // it is flushed (fsync)
    kRename,       // it is renamed into place
    kFlushFolder,  // the folder of the name is flushed
    kCommit,       // a database transaction commits
};

struct DurableStep {
    StepKind kind;
    std::string path;  // the file (its name aside until renamed), the folder, or the database
    // kCommit: the committing connection's PRAGMA synchronous at that moment (2 is FULL).
    int synchronous = -1;
};

// Called before each step; a non-zero answer is an errno that the step then fails with, as if the
// system had said it. Tests watch the order of the steps and fill the disk this way.
using StepHook = std::function<int(const DurableStep& step)>;

// The suffix of a file being written aside; such a file is never the store's and may be removed.
inline constexpr char kPartialSuffix[] = ".partial";

// A file written aside of its final path, then kept whole or not at all. Destroying it before Keep
// succeeded removes the file aside.
class AsideFile {
public:
    // Creates `path` + kPartialSuffix (mode 0600), or says why not.
    static std::variant<AsideFile, WriteFailure> Create(const std::string& path, StepHook hook);
    ~AsideFile();
    AsideFile(AsideFile&& other) noexcept;
    AsideFile& operator=(AsideFile&&) = delete;
    AsideFile(const AsideFile&) = delete;

    std::optional<WriteFailure> Write(std::span<const std::uint8_t> bytes);
    // Flushes the file, renames it to its final path and flushes the folder; returns once the file
    // and its name are on the disk. On failure nothing is left at either name.
    std::optional<WriteFailure> Keep();

    const std::string& aside() const { return aside_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    AsideFile(std::string path, StepHook hook, int fd);
    int Step(StepKind kind, const std::string& path) const;

    std::string path_;
    std::string aside_;
    StepHook hook_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool kept_ = false;
};

// Writes `bytes` to `path` whole or not at all (on failure nothing is left at `path` or aside),
// and returns once the file and its name are on the disk.
std::optional<WriteFailure> WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       const StepHook& hook = {});

// Flushes the directory `path` (its entries: names created, renamed or removed).
std::optional<WriteFailure> SyncDirectory(const std::string& path);

// Creates the directory `path` with mode 0700 when it does not exist; true when it exists after.
bool MakePrivateDirectory(const std::string& path);

}  // namespace collector
