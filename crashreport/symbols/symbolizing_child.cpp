// The symbolizing child: the fork, the pipe, and the encoding of its answers both ways.
#include "crashreport/symbols/symbolizing_child.h"

#include "formats/cursor.h"

#include <algorithm>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace crashreport {
namespace {

// The encoder is written by hand, and only here, so that it can change in this one place.
void PutNumber(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
}

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Text that PutText wrote.
std::string TakeText(formats::Cursor& in) {
    const formats::Bytes text = in.Block(in.Fixed<std::uint32_t>());
    return std::string(text.begin(), text.end());
}

// One answer that PackAnswers wrote; nothing once the bytes run out.
std::optional<Symbolized> UnpackOne(formats::Cursor& in) {
    const std::uint32_t hasStart = in.Fixed<std::uint32_t>();
    const std::uint32_t start = in.Fixed<std::uint32_t>();
    const std::uint32_t count = in.Fixed<std::uint32_t>();
    Symbolized symbolized;
    if (hasStart != 0) {
        symbolized.functionStart = start;
    }
    for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
        std::string function = TakeText(in);
        std::string file = TakeText(in);
        const std::uint32_t line = in.Fixed<std::uint32_t>();
        symbolized.chain.push_back({std::move(function), std::move(file), line});
    }
    if (in.failed()) {
        return std::nullopt;
    }
    return symbolized;
}

// The child's whole life: answer, write the answers, and leave without running the parent's exit
// handlers or flushing its buffers twice.
[[noreturn]] void RunChild(const DebugInfo& debug, const std::vector<std::uint32_t>& rvas,
                           int channel) {
    std::vector<Symbolized> answers;
    for (const std::uint32_t rva : rvas) {
        answers.push_back(debug.Symbolize(rva));
    }
    const std::string out = PackAnswers(answers);
    for (std::size_t written = 0; written < out.size();) {
        const ssize_t wrote = ::write(channel, out.data() + written, out.size() - written);
        if (wrote < 0 && errno != EINTR) {
            ::_exit(1);
        }
        written += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    ::_exit(0);
}

}  // namespace

std::string PackAnswers(const std::vector<Symbolized>& answers) {
    std::string out;
    for (const Symbolized& symbolized : answers) {
        PutNumber(out, symbolized.functionStart ? 1 : 0);
        PutNumber(out, symbolized.functionStart.value_or(0));
        PutNumber(out, static_cast<std::uint32_t>(symbolized.chain.size()));
        for (const SourceLine& line : symbolized.chain) {
            PutText(out, line.function);
            PutText(out, line.file);
            PutNumber(out, line.line);
        }
    }
    return out;
}

std::optional<std::vector<Symbolized>> UnpackAnswers(formats::Bytes bytes, std::size_t count) {
    formats::Cursor in(bytes, 0, bytes.size());
    std::vector<Symbolized> answers;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Symbolized> one = UnpackOne(in);
        if (!one) {
            return std::nullopt;
        }
        answers.push_back(std::move(*one));
    }
    if (!in.atEnd()) {
        return std::nullopt;
    }
    return answers;
}

std::optional<std::vector<Symbolized>> SymbolizeApart(const DebugInfo& debug,
                                                      const std::vector<std::uint32_t>& rvas) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        RunChild(debug, rvas, channel[1]);
    }
    ::close(channel[1]);
    std::string answer;
    if (child > 0) {
        char chunk[65536];
        for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno != EINTR) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
    }
    ::close(channel[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return UnpackAnswers(
        formats::Bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
        rvas.size());
}

}  // namespace crashreport
