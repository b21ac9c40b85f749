// Made aside and linked into place: two collectors started at once on one file agree on one token
// (the loser reads the winner's, whole), and a file that appears meanwhile is never replaced.
#include "collector/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "collector/durable_file.h"
#include "collector/random_id.h"

namespace collector {
namespace {

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto end = text.find_first_of("\r\n", first);
    std::string line = text.substr(first, end == std::string::npos ? end : end - first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

std::runtime_error Failure(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Closes the file on every way out; a Failure thrown while it is open reads errno first.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

// The whole file, read through the descriptor whose mode was checked, so that the file read is
// the file checked.
std::string ReadPrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot read the token file", path);
    const Descriptor closing{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw Failure("cannot read the token file", path);
    if ((status.st_mode & 066) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw std::runtime_error("the token file " + path +
                                 " may be read or written by others (mode " + mode +
                                 "); make it its owner's alone with chmod 600");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure("cannot read the token file", path);
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A new token at `path`, or nothing when a file of that name exists (made meanwhile by another
// collector, say). The token is written whole aside, then linked to its name: the name never
// shows a file still empty, and link() fails where the name exists, as O_EXCL would.
std::optional<std::string> MadeToken(const std::string& path) {
    const std::string aside = path + "." + RandomHex(8) + kPartialSuffix;
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot create the token file", path);
    const std::string token = RandomHex(32);
    const std::string line = token + "\n";
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(fd) == 0;
    int error = errno;
    ::close(fd);
    const bool linked = written && ::link(aside.c_str(), path.c_str()) == 0;
    if (written) error = errno;
    ::unlink(aside.c_str());
    if (linked) return token;
    errno = error;
    if (!written) throw Failure("cannot write the token file", path);
    if (error != EEXIST) throw Failure("cannot create the token file", path);
    return std::nullopt;
}

}  // namespace

std::string LoadOrCreateToken(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) throw Failure("cannot read the token file", path);
        if (auto made = MadeToken(path)) return *made;
    }
    const std::string token = Trimmed(ReadPrivate(path));
    if (token.empty()) throw std::runtime_error("the token file " + path + " holds no token");
    if (token.size() < kShortestToken) {
        throw std::runtime_error("the token in " + path + " is " + std::to_string(token.size()) +
                                 " characters long; a token needs " +
                                 std::to_string(kShortestToken) +
                                 " or more (128 bits): write a longer one, or remove the file "
                                 "to have one made");
    }
    return token;
}

bool SameSecret(std::string_view given, std::string_view expected) {
    // Every byte of `given` is looked at whatever the lengths, so a wrong guess of the length
    // answers as fast as a wrong guess of the bytes.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char other = expected.empty() ? '\0' : expected[i % expected.size()];
        difference |= static_cast<unsigned char>(given[i] ^ other);
    }
    return difference == 0;
}

}  // namespace collector
