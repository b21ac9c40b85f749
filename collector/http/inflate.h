// A request body sent with Content-Encoding: gzip, decoded as it arrives. What comes out is
// handed on piece by piece, never gathered, so the caller's bound on the decoded bytes stops a
// small body that would decode to gigabytes at that bound.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace collector {

class GzipDecoder {
public:
    // Receives each piece of decoded bytes; false stops decoding.
    using Output = std::function<bool(std::string_view bytes)>;

    explicit GzipDecoder(Output output);
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes the next bytes of the body; false when they are no gzip, when bytes follow the
    // end of the gzip stream, or when the output said stop.
    bool Add(std::string_view bytes);
    // Whether the gzip stream ended, its check sum verified.
    bool Finished() const { return finished_; }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    Output output_;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace collector
