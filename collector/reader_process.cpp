// The child runs in a process group of its own, so that the watchdog's SIGKILL also ends whatever
// the reader started (it asks its own children for names). Between fork and exec the child only
// makes async-signal-safe calls: the parent is multithreaded, and another thread may have held the
// allocator's lock at the fork.
#include "collector/reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace collector {
namespace {

constexpr std::size_t kErrorBytes = 64u << 10;

struct Pipe {
    int read = -1;
    int write = -1;
    bool Open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read = ends[0];
        write = ends[1];
        return true;
    }
    void Close() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

[[noreturn]] void RunChild(char* const* argv, const Pipe& out, const Pipe& err,
                           const ReaderLimits& limits) {
    ::setpgid(0, 0);
    const rlimit space{limits.addressSpaceBytes, limits.addressSpaceBytes};
    const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds};
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_AS, &space);
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out.write, 1) < 0 || ::dup2(err.write, 2) < 0) {
        ::_exit(127);
    }
    // The server's sockets and files are not the reader's business.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Signals the server ignores or blocks would stay so across exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execv(argv[0], argv);
    ::_exit(127);
}

}  // namespace

std::string ReaderRun::Describe() const {
    switch (outcome) {
    case Outcome::kExited: {
        std::string line = "the reader exited with " + std::to_string(exitCode);
        const std::string first = errors.substr(0, errors.find('\n'));
        return first.empty() ? line : line + ": " + first;
    }
    case Outcome::kSignalled:
        return "the reader was ended by signal " + std::to_string(signal) + " (" +
               ::strsignal(signal) + ")";
    case Outcome::kTimedOut:
        return "the reader ran over its time and was stopped";
    case Outcome::kOutputTooLarge:
        return "the reader's output ran over its bound";
    case Outcome::kNotStarted:
        return "the reader could not be started";
    }
    return {};
}

ReaderRun RunReader(const std::vector<std::string>& arguments, const ReaderLimits& limits) {
    ReaderRun run;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Pipe out, err;
    if (arguments.empty() || !out.Open() || !err.Open()) {
        out.Close();
        err.Close();
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(argv.data(), out, err, limits);
    ::close(out.write);
    ::close(err.write);
    out.write = err.write = -1;
    if (pid < 0) {
        out.Close();
        err.Close();
        return run;
    }
    // Set from both sides: the parent's kill must reach the group even before the child ran.
    ::setpgid(pid, pid);

    const auto deadline = std::chrono::steady_clock::now() + limits.wallTime;
    bool timedOut = false, tooLarge = false;
    pollfd watched[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0 && !timedOut && !tooLarge) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || !(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                watched[i].fd = -1;
                --open;
                continue;
            }
            std::string& into = i == 0 ? run.output : run.errors;
            const std::size_t bound = i == 0 ? limits.outputBytes : kErrorBytes;
            const std::size_t room = bound - std::min(bound, into.size());
            into.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            if (i == 0 && static_cast<std::size_t>(got) > room) tooLarge = true;
        }
    }
    if (timedOut || tooLarge || open > 0) ::kill(-pid, SIGKILL);
    // The reader may have closed its output and still be running: the rest of the time is waited
    // for in small steps, then the group is killed.
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // Grandchildren the reader left behind are ended with it.
    ::kill(-pid, SIGKILL);
    out.Close();
    err.Close();
    if (timedOut) {
        run.outcome = ReaderRun::Outcome::kTimedOut;
    } else if (tooLarge) {
        run.outcome = ReaderRun::Outcome::kOutputTooLarge;
    } else if (WIFEXITED(status)) {
        run.outcome = ReaderRun::Outcome::kExited;
        run.exitCode = WEXITSTATUS(status);
        if (run.exitCode == 127 && run.output.empty() && run.errors.empty()) {
            run.outcome = ReaderRun::Outcome::kNotStarted;
        }
    } else if (WIFSIGNALED(status)) {
        run.outcome = ReaderRun::Outcome::kSignalled;
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace collector
