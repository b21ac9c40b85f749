#include "collector/http/inflate.h"

#include <zlib.h>

#include <stdexcept>

namespace collector {
namespace {

constexpr std::size_t kPieceBytes = 16u << 10;

}  // namespace

struct GzipDecoder::Stream {
    z_stream z{};
};

GzipDecoder::GzipDecoder(Output output)
    : stream_(std::make_unique<Stream>()), output_(std::move(output)) {
    // 16 + MAX_WBITS: a gzip wrapper, not a raw or zlib stream.
    if (inflateInit2(&stream_->z, 16 + MAX_WBITS) != Z_OK) {
        throw std::runtime_error("zlib cannot start a decoder");
    }
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_->z); }

bool GzipDecoder::Add(std::string_view bytes) {
    if (failed_) return false;
    if (bytes.empty()) return true;
    if (finished_) {
        failed_ = true;  // nothing may follow the stream's end
        return false;
    }
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    unsigned char piece[kPieceBytes];
    // A full piece may leave more output inside zlib though all input was taken: go on until a
    // piece comes back short.
    bool full = true;
    while (!finished_ && (z.avail_in > 0 || full)) {
        z.next_out = piece;
        z.avail_out = sizeof piece;
        const int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR && z.avail_in == 0) break;  // needs more input
        if (result != Z_OK && result != Z_STREAM_END) {
            failed_ = true;
            return false;
        }
        const std::size_t made = sizeof piece - z.avail_out;
        full = z.avail_out == 0;
        if (made > 0 && !output_({reinterpret_cast<const char*>(piece), made})) {
            failed_ = true;
            return false;
        }
        finished_ = result == Z_STREAM_END;
    }
    if (finished_ && z.avail_in > 0) failed_ = true;
    return !failed_;
}

}  // namespace collector
