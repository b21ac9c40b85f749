// EFBIG counts as no room: it is what a file-size limit (RLIMIT_FSIZE) answers, a limit that the
// service cannot lift by itself any more than a full disk.
#include "collector/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace collector {
namespace {

WriteFailure Failure(int error, const std::string& what, const std::string& path) {
    return {error, what + " " + path + ": " + std::strerror(error)};
}

std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool WriteFailure::NoRoom() const {
    return !overBudget && (error == ENOSPC || error == EDQUOT || error == EFBIG);
}

std::variant<AsideFile, WriteFailure> AsideFile::Create(const std::string& path, StepHook hook) {
    const std::string aside = path + kPartialSuffix;
    if (hook) {
        if (const int error = hook({StepKind::kCreate, aside})) {
            return Failure(error, "cannot create", aside);
        }
    }
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failure(errno, "cannot create", aside);
    return AsideFile(path, std::move(hook), fd);
}

AsideFile::AsideFile(std::string path, StepHook hook, int fd)
    : path_(std::move(path)), aside_(path_ + kPartialSuffix), hook_(std::move(hook)), fd_(fd) {}

AsideFile::AsideFile(AsideFile&& other) noexcept
    : path_(std::move(other.path_)),
      aside_(std::move(other.aside_)),
      hook_(std::move(other.hook_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      kept_(std::exchange(other.kept_, true)) {}

AsideFile::~AsideFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(aside_.c_str());
}

int AsideFile::Step(StepKind kind, const std::string& path) const {
    return hook_ ? hook_({kind, path}) : 0;
}

std::optional<WriteFailure> AsideFile::Write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return Failure(EBADF, "cannot write", aside_);
    if (const int error = Step(StepKind::kWrite, aside_)) {
        return Failure(error, "cannot write", aside_);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return Failure(errno, "cannot write", aside_);
        done += static_cast<std::size_t>(wrote);
    }
    size_ += bytes.size();
    return std::nullopt;
}

std::optional<WriteFailure> AsideFile::Keep() {
    if (fd_ < 0) return Failure(EBADF, "cannot flush", aside_);
    std::optional<WriteFailure> failure;
    if (const int error = Step(StepKind::kFlushFile, aside_)) {
        failure = Failure(error, "cannot flush", aside_);
    } else if (::fsync(fd_) != 0) {
        failure = Failure(errno, "cannot flush", aside_);
    }
    if (::close(std::exchange(fd_, -1)) != 0 && !failure) {
        failure = Failure(errno, "cannot close", aside_);
    }
    if (!failure) {
        if (const int error = Step(StepKind::kRename, aside_)) {
            failure = Failure(error, "cannot rename into place", aside_);
        } else if (::rename(aside_.c_str(), path_.c_str()) != 0) {
            failure = Failure(errno, "cannot rename into place", aside_);
        }
    }
    if (failure) return failure;  // the destructor removes the file aside
    kept_ = true;
    const std::string folder = Parent(path_);
    if (const int error = Step(StepKind::kFlushFolder, folder)) {
        failure = Failure(error, "cannot flush the directory", folder);
    } else {
        failure = SyncDirectory(folder);
    }
    if (failure) {
        // The name might not survive a power cut: take the file back rather than claim it kept.
        ::unlink(path_.c_str());
    }
    return failure;
}

std::optional<WriteFailure> WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       const StepHook& hook) {
    auto created = AsideFile::Create(path, hook);
    if (auto* failure = std::get_if<WriteFailure>(&created)) return *failure;
    AsideFile& file = std::get<AsideFile>(created);
    if (auto failure = file.Write(bytes)) return failure;
    return file.Keep();
}

std::optional<WriteFailure> SyncDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failure(errno, "cannot open the directory", path);
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return Failure(error, "cannot flush the directory", path);
    return std::nullopt;
}

bool MakePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat status {};
    return errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace collector
