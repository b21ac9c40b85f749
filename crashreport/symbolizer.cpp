#include "crashreport/symbolizer.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace crashreport {
namespace {

bool IsAddressLine(std::string_view line) {
    return line.size() > 2 && line.substr(0, 2) == "0x" &&
           line.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

// addr2line -C cannot be used: for i386 PE it takes the target's leading underscore off the
// DWARF linkage name ("_ZN..."), which carries none, and then fails to demangle it.
std::string Demangle(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) {
        return name;
    }
    int status = 0;
    char* const demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (demangled == nullptr) {
        return name;
    }
    std::string text(demangled);
    std::free(demangled);
    return text;
}

// "file:line", "file:line (discriminator n)", "??:0" or "??:?".
SourceLine ParseLocation(const std::string& function, std::string_view location) {
    SourceLine parsed;
    parsed.function = function == "??" ? "" : Demangle(function);
    if (const std::size_t extra = location.find(" ("); extra != std::string_view::npos) {
        location = location.substr(0, extra);
    }
    const std::size_t colon = location.rfind(':');
    const std::string_view file = location.substr(0, colon);
    parsed.file = file == "??" ? "" : std::string(file);
    if (colon != std::string_view::npos) {
        const std::string digits(location.substr(colon + 1));
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            parsed.line = static_cast<unsigned>(std::stoul(digits));
        }
    }
    return parsed;
}

}  // namespace

std::optional<std::vector<InlineChain>> ParseAddr2Line(std::string_view output, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        lines.push_back(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    std::vector<InlineChain> chains;
    for (std::size_t i = 0; i < lines.size();) {
        if (!IsAddressLine(lines[i])) {
            return std::nullopt;
        }
        InlineChain chain;
        for (++i; i < lines.size() && !IsAddressLine(lines[i]); i += 2) {
            if (i + 1 >= lines.size()) {
                return std::nullopt;
            }
            chain.push_back(ParseLocation(std::string(lines[i]), lines[i + 1]));
        }
        if (chain.empty()) {
            return std::nullopt;
        }
        chains.push_back(std::move(chain));
    }
    if (chains.size() != count) {
        return std::nullopt;
    }
    return chains;
}

std::optional<std::vector<InlineChain>> Symbolize(const std::string& tool,
                                                  const std::string& debugFile,
                                                  std::span<const std::uint64_t> addresses,
                                                  std::string& error) {
    std::vector<std::string> arguments = {tool, "-a", "-f", "-i", "-e", debugFile};
    for (const std::uint64_t address : addresses) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
        arguments.emplace_back(text);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipe[2];
    if (::pipe(pipe) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    posix_spawn_file_actions_addclose(&actions, pipe[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        error = "cannot run " + tool + ": " + std::strerror(spawned);
        return std::nullopt;
    }
    std::string output;
    char chunk[4096];
    for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = tool + " failed on " + debugFile;
        return std::nullopt;
    }
    std::optional<std::vector<InlineChain>> chains = ParseAddr2Line(output, addresses.size());
    if (!chains) {
        error = tool + " gave unexpected output for " + debugFile;
    }
    return chains;
}

}  // namespace crashreport
