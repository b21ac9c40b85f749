// A child process, a pipe from it, and the limits on both; the child runs a function of this
// program or another program.
#include "crashreport/symbols/run_apart.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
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

// The answer of `child`, which writes to `channel` until it leaves: the first failure of its
// limits, its death or its exit code `startFailed`, which it gives when it could not be started.
formats::Result<std::string> Await(pid_t child, int channel, ChildLimits limits, int startFailed) {
    using Failed = formats::Result<std::string>;
    std::string answer;
    const formats::Status read = ReadUntilClosed(channel, limits, answer);
    ::close(channel);
    if (!read) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!read) {
        return Failed::Failure(read.error());
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == startFailed) {
        return Failed::Failure("its reader could not be started");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Failed::Failure("it is damaged");
    }
    return answer;
}

// The code a shell gives for a program it could not run; no work returns it.
constexpr int kExecFailed = 127;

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
    // A work that leaves with any code but 0 died; none is taken for a failed start.
    return Await(child, channel[0], limits, -1);
}

formats::Result<std::string> RunProgramApart(const std::vector<std::string>& command,
                                             ChildLimits limits) {
    using Failed = formats::Result<std::string>;
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int channel[2];
    // Closed on exec, so that no other program started meanwhile holds this pipe open.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return Failed::Failure("no pipe for its reader");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec: the parent may have threads.
        ::close(channel[0]);
        if (::dup2(channel[1], STDOUT_FILENO) >= 0) {
            ::execv(argv[0], argv.data());
        }
        ::_exit(kExecFailed);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return Failed::Failure("its reader could not be started");
    }
    return Await(child, channel[0], limits, kExecFailed);
}

std::string ProgramBeside(const std::string& name) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path(name) : self.parent_path() / name).string();
}

}  // namespace crashreport
