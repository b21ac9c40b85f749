// An upload as it arrives: the parts of a multipart/form-data body gathered within bounds, the
// dump's bytes handed on as they come (to a file aside, so no dump is ever held in memory), and
// the check that what arrived is a minidump. Transport-free, so that the bounds are tested
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collector/durable_file.h"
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
    kNotKept,      // the dump's bytes could not be written: failure() says why (503, 507, 500)
};

class UploadBuilder {
public:
    // Takes the dump's next bytes; a failure stops the upload.
    using DumpSink = std::function<std::optional<WriteFailure>(std::span<const std::uint8_t>)>;

    UploadBuilder(const UploadLimits& limits, DumpSink dump)
        : limits_(limits), dump_(std::move(dump)) {}

    // A new part begins; its bytes follow through Add. False once a bound is passed.
    bool BeginPart(std::string_view name);
    bool Add(std::string_view bytes);

    // The problem that stopped it, once Add or BeginPart answered false.
    std::optional<UploadProblem> problem() const { return problem_; }
    // Why the dump was not kept, with kNotKept.
    const std::optional<WriteFailure>& failure() const { return failure_; }

    // The upload's fields (all but its client), or its problem. The dump itself is whatever the
    // sink received, to be checked with MinidumpFileProblem.
    std::optional<UploadProblem> Finish(Upload& upload);

private:
    UploadLimits limits_;
    DumpSink dump_;
    Upload upload_;
    std::size_t fieldBytes_ = 0;
    std::size_t dumpBytes_ = 0;
    int dumps_ = 0;
    bool inDump_ = false;
    std::optional<UploadProblem> problem_;
    std::optional<WriteFailure> failure_;
};

// Empty when the file at `path` begins with a minidump header whose stream directory and every
// stream it lists lie inside it; else why not, in one line. Only the header and the directory
// are read: the file is mapped, not loaded.
std::optional<std::string> MinidumpFileProblem(const std::string& path);

}  // namespace collector
