// EFBIG counts as no room: it is what a file-size limit (RLIMIT_FSIZE) answers, a limit that the
// service cannot lift by itself any more than a full disk.
#include "collector/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

bool WriteFailure::NoRoom() const { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

std::optional<WriteFailure> WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       const WriteHook& hook) {
    const std::string aside = path + kPartialSuffix;
    if (hook) {
        if (const int error = hook(path)) return Failure(error, "cannot write", aside);
    }
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failure(errno, "cannot create", aside);
    std::optional<WriteFailure> failure;
    std::size_t done = 0;
    while (!failure && done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0)
            failure = Failure(errno, "cannot write", aside);
        else
            done += static_cast<std::size_t>(wrote);
    }
    if (!failure && ::fsync(fd) != 0) failure = Failure(errno, "cannot flush", aside);
    if (::close(fd) != 0 && !failure) failure = Failure(errno, "cannot close", aside);
    if (!failure && ::rename(aside.c_str(), path.c_str()) != 0) {
        failure = Failure(errno, "cannot rename into place", aside);
    }
    if (failure) {
        ::unlink(aside.c_str());
        return failure;
    }
    if (auto synced = SyncDirectory(Parent(path))) {
        // The name might not survive a power cut: take the file back rather than claim it kept.
        ::unlink(path.c_str());
        return synced;
    }
    return std::nullopt;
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
