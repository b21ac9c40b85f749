// The minidump check is the format layer's own parse: the same reading of the header and the
// directory that the reader starts with, so what passes here is what the reader can begin on.
#include "collector/upload.h"

#include "formats/minidump_reader.h"

namespace collector {

bool UploadBuilder::BeginPart(std::string_view name) {
    if (problem_) return false;
    inDump_ = name == kDumpField;
    if (inDump_) {
        ++dumps_;
        return true;
    }
    fieldBytes_ += name.size();
    if (upload_.fields.size() >= limits_.fieldCount || fieldBytes_ > limits_.fieldBytes) {
        problem_ = UploadProblem::kTooLarge;
        return false;
    }
    upload_.fields.push_back({std::string(name), {}});
    return true;
}

bool UploadBuilder::Add(std::string_view bytes) {
    if (problem_) return false;
    if (inDump_) {
        if (bytes.size() > limits_.dumpBytes - dump_.size()) {
            problem_ = UploadProblem::kTooLarge;
            return false;
        }
        dump_.insert(dump_.end(), bytes.begin(), bytes.end());
        return true;
    }
    fieldBytes_ += bytes.size();
    if (upload_.fields.empty() || fieldBytes_ > limits_.fieldBytes) {
        problem_ = UploadProblem::kTooLarge;
        return false;
    }
    upload_.fields.back().value.append(bytes);
    return true;
}

std::optional<UploadProblem> UploadBuilder::Finish(Upload& upload,
                                                   std::vector<std::uint8_t>& dump) {
    if (problem_) return problem_;
    if (dumps_ != 1) return UploadProblem::kNoDump;
    if (MinidumpProblem(dump_)) return UploadProblem::kNotMinidump;
    upload = std::move(upload_);
    dump = std::move(dump_);
    return std::nullopt;
}

std::optional<std::string> MinidumpProblem(const std::vector<std::uint8_t>& dump) {
    auto parsed = formats::minidump::Minidump::Parse(dump);
    if (!parsed) return parsed.error();
    for (const auto& stream : parsed->streams()) {
        if (auto bytes = parsed->Bytes(stream.location); !bytes) return bytes.error();
    }
    return std::nullopt;
}

}  // namespace collector
