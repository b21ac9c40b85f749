// A child process, a pipe from it, and the limits on both.
#include "crashreport/symbols/run_apart.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashreport {
namespace {

// The child's whole life: work, write what the work returned, and leave without running the
// parent's exit handlers or flushing its buffers twice.
[[noreturn]] void RunChild(const std::function<std::string()>& work, int channel) {
    const std::string out = work();
    for (std::size_t written = 0; written < out.size();) {
        const ssize_t wrote = ::write(channel, out.data() + written, out.size() - written);
        if (wrote < 0 && errno != EINTR) {
            ::_exit(1);
        }
        written += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    ::_exit(0);
}

// What the child sends until it closes the pipe; the error when it runs past a limit first.
formats::Status ReadUntilClosed(int channel, ChildLimits limits, std::string& answer) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limits.time;
    char chunk[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return formats::Status::Failure("reading it took longer than " +
                                            std::to_string(limits.time.count()) + " ms");
        }
        pollfd ready{channel, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (polled < 0 && errno != EINTR) {
            return formats::Status::Failure("its reader's pipe failed");
        }
        if (polled <= 0) {
            continue;
        }
        const ssize_t got = ::read(channel, chunk, sizeof chunk);
        if (got == 0) {
            return formats::Status::Ok();
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return formats::Status::Failure("its reader's pipe failed");
        }
        if (static_cast<std::size_t>(got) > limits.bytes - answer.size()) {
            return formats::Status::Failure("its reader sent more than " +
                                            std::to_string(limits.bytes) + " bytes");
        }
        answer.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace

formats::Result<std::string> RunApart(const std::function<std::string()>& work,
                                      ChildLimits limits) {
    using Failed = formats::Result<std::string>;
    int channel[2];
    if (::pipe(channel) != 0) {
        return Failed::Failure("no pipe for its reader");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        RunChild(work, channel[1]);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return Failed::Failure("its reader could not be started");
    }
    std::string answer;
    const formats::Status read = ReadUntilClosed(channel[0], limits, answer);
    ::close(channel[0]);
    if (!read) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!read) {
        return Failed::Failure(read.error());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Failed::Failure("it is damaged");
    }
    return answer;
}

}  // namespace crashreport
