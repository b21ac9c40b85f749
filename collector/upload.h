// An upload as it arrives: the parts of a multipart/form-data body gathered within bounds, the
// dump checked to be a minidump. Transport-free, so that the bounds are tested without a server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "collector/store.h"

namespace collector {

// The form field that carries the dump, as crash reporters on Windows name it.
inline constexpr char kDumpField[] = "upload_file_minidump";

struct UploadLimits {
    std::size_t dumpBytes = 64u << 20;
    std::size_t fieldBytes = 64u << 10;  // all other fields together, names and values
    std::size_t fieldCount = 64;
};

// Why an upload is refused; each has its HTTP answer.
enum class UploadProblem {
    kTooLarge,     // 413: over a bound
    kNoDump,       // 400: no dump field, or two
    kNotMinidump,  // 400: the dump is no minidump, or its header or directory does not read
};

class UploadBuilder {
public:
    explicit UploadBuilder(const UploadLimits& limits) : limits_(limits) {}

    // A new part begins; its bytes follow through Add. False once a bound is passed.
    bool BeginPart(std::string_view name);
    bool Add(std::string_view bytes);

    // The problem that stopped it, once Add or BeginPart answered false.
    std::optional<UploadProblem> problem() const { return problem_; }

    // The finished upload (all but its client) and its dump, or its problem.
    std::optional<UploadProblem> Finish(Upload& upload, std::vector<std::uint8_t>& dump);

private:
    UploadLimits limits_;
    Upload upload_;
    std::vector<std::uint8_t> dump_;
    std::size_t fieldBytes_ = 0;
    int dumps_ = 0;
    bool inDump_ = false;
    std::optional<UploadProblem> problem_;
};

// Empty when `dump` begins with a minidump header whose stream directory and every stream it lists
// lie inside it; else why not, in one line.
std::optional<std::string> MinidumpProblem(const std::vector<std::uint8_t>& dump);

}  // namespace collector
