// Each connection lives on a strand of its own and goes through the same steps: the wait for a
// request (the idle bound), its head (the head's deadline, the head's size and field count), the
// route's decision, the body (a deadline moved by the bytes that arrive: the stall bound and the
// minimum pace), the answer from a worker thread, then the next request or the end.
//
// The body's bytes are counted twice: as they arrive (the parser's body limit, so that a gzip
// body of empty blocks cannot run on for ever) and as they decode (the route's bound), so that
// neither chunked framing nor compression lets a body past what its route takes.
#include "collector/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "collector/http/connection_limits.h"
#include "collector/http/inflate.h"
#include "collector/http/letters.h"

namespace collector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one read from the socket takes; also the piece of a body handed on at once.
constexpr std::size_t kPieceBytes = 16u << 10;
// After an answer that ends a connection, what the client still sends is read and dropped for a
// while, so that closing with unread bytes (which sends a reset) does not destroy the answer
// before the client reads it.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256u << 10;

// The last address of an X-Forwarded-For list: the one the trusted proxy itself saw.
std::string LastForwarded(std::string_view header) {
    const auto comma = header.rfind(',');
    return std::string(
        TrimBlanks(comma == std::string_view::npos ? header : header.substr(comma + 1)));
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (SameLetters(key, name)) return value;
    }
    return {};
}

struct HttpServer::State {
    State(HttpSettings chosen, HttpHandler handling)
        : settings(std::move(chosen)),
          handler(std::move(handling)),
          limits(this->settings.limits.connections, this->settings.limits.connectionsPerAddress),
          io(static_cast<int>(std::max<std::size_t>(1, this->settings.ioThreads))),
          acceptor(io),
          workers(std::max<std::size_t>(1, this->settings.workerThreads)) {}

    void Accept();

    // In this order: the workers end first, then the io_context, whose end destroys the
    // connections it still holds, which count themselves out of `limits`.
    HttpSettings settings;
    HttpHandler handler;
    ConnectionLimits limits;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::thread_pool workers;
    std::atomic<bool> stopped{false};
};

namespace {

using State = HttpServer::State;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(State* state, tcp::socket socket, std::string peer)
        : state_(state),
          stream_(std::move(socket)),
          peer_(std::move(peer)),
          buffer_(state_->settings.limits.headBytes + kPieceBytes) {}

    ~Connection() { state_->limits.Close(peer_); }

    void Start() { WaitForRequest(); }

private:
    const HttpLimits& limits() const { return state_->settings.limits; }

    // The idle bound: the first byte of the next request, unless it is buffered already.
    void WaitForRequest() {
        if (buffer_.size() > 0) return ReadHead();
        stream_.expires_after(limits().idle);
        stream_.async_read_some(
            buffer_.prepare(kPieceBytes),
            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                if (error) return self->Close();
                self->buffer_.commit(got);
                self->ReadHead();
            });
    }

    void ReadHead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().headBytes));
        // The route sets the body's bound once it is known; the parser's own default would refuse
        // a declared length past 1 MiB while still reading the head.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(limits().head);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->HeadRead(error);
                                });
    }

    void HeadRead(beast::error_code error) {
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return Refuse(431, "the request's header is larger than the collector takes");
        }
        if (error == beast::error::timeout || error == http::error::end_of_stream ||
            error == http::error::partial_message || error == asio::error::eof ||
            error == asio::error::connection_reset) {
            return Close();
        }
        if (error) return Refuse(400, "the request cannot be read");
        const auto& head = parser_->get();
        if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) >
            limits().headFields) {
            return Refuse(431, "the request has more header fields than the collector takes");
        }
        request_ = HttpRequest{};
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        const auto question = request_.target.find('?');
        request_.path = request_.target.substr(0, question);
        if (question != std::string::npos) request_.query = request_.target.substr(question + 1);
        for (const auto& field : head) {
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        request_.peer = peer_;
        request_.client = peer_;
        const std::string forwarded = request_.Header("X-Forwarded-For");
        if (!state_->settings.trustedProxy.empty() && peer_ == state_->settings.trustedProxy &&
            !LastForwarded(forwarded).empty()) {
            request_.client = LastForwarded(forwarded);
        }
        keepAlive_ = head.keep_alive();

        auto decision = state_->handler(request_);
        if (auto* answer = std::get_if<HttpResponse>(&decision)) {
            return Send(std::move(*answer));
        }
        route_ = std::move(std::get<HttpRoute>(decision));
        BeginBody();
    }

    void BeginBody() {
        const std::string encoding(TrimBlanks(request_.Header("Content-Encoding")));
        std::uint64_t arriving = route_.bodyLimit;
        if (SameLetters(encoding, "gzip") || SameLetters(encoding, "x-gzip")) {
            // Deflate adds a few bytes a block to what does not compress, and no more.
            arriving = route_.bodyLimit + route_.bodyLimit / 64 + (64u << 10);
            decoder_.emplace([this](std::string_view bytes) { return Decoded(bytes); });
        } else if (!encoding.empty() && !SameLetters(encoding, "identity")) {
            return Refuse(415, "the body's encoding is not one the collector reads");
        }
        const auto length = parser_->content_length();
        if ((length && *length > arriving)) {
            return Refuse(413, "the body is larger than the collector takes");
        }
        parser_->body_limit(arriving);
        piece_ = std::make_unique<char[]>(kPieceBytes);
        bodyStarted_ = Clock::now();
        const std::string expect = request_.Header("Expect");
        if (SameLetters(TrimBlanks(expect), "100-continue") && !parser_->is_done()) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(limits().answer);
            return asio::async_write(
                stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                [self = shared_from_this()](beast::error_code error, std::size_t) {
                    if (error) return self->Close();
                    self->ReadBody();
                });
        }
        ReadBody();
    }

    void ReadBody() {
        if (parser_->is_done()) return BodyDone();
        // The stall bound, and the pace: by the grace's end plus what has arrived at the least
        // pace, the next bytes must be here.
        const auto paced =
            bodyStarted_ + limits().bodyGrace +
            std::chrono::milliseconds(arrived_ * 1000 / std::max<std::uint64_t>(
                                                             1, limits().bodyBytesPerSecond));
        stream_.expires_at(std::min(Clock::now() + limits().bodyStall, paced));
        auto& body = parser_->get().body();
        body.data = piece_.get();
        body.size = kPieceBytes;
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                  self->BodyRead(error);
                              });
    }

    void BodyRead(beast::error_code error) {
        if (error == http::error::need_buffer) error = {};
        if (error == http::error::body_limit) {
            return Refuse(413, "the body is larger than the collector takes");
        }
        if (error) return Close();
        const std::size_t got = kPieceBytes - parser_->get().body().size;
        arrived_ += got;
        const std::string_view bytes(piece_.get(), got);
        const bool taken = decoder_ ? decoder_->Add(bytes) : Decoded(bytes);
        if (tooLarge_) return Refuse(413, "the body is larger than the collector takes");
        if (!taken && decoder_ && !stopped_) {
            return Refuse(400, "the body is not the gzip it says it is");
        }
        if (!taken) return Finish(false);
        ReadBody();
    }

    // Counts decoded bytes against the route's bound before the route sees them.
    bool Decoded(std::string_view bytes) {
        if (bytes.size() > route_.bodyLimit - decoded_) {
            tooLarge_ = true;
            return false;
        }
        decoded_ += bytes.size();
        if (!route_.exchange->Add(bytes)) {
            stopped_ = true;
            return false;
        }
        return true;
    }

    void BodyDone() {
        if (decoder_ && !decoder_->Finished()) {
            return Refuse(400, "the body is not the gzip it says it is");
        }
        Finish(true);
    }

    void Finish(bool whole) {
        piece_.reset();
        if (!whole) keepAlive_ = false;
        // The worker keeps the connection alive until its answer is written.
        asio::post(state_->workers, [self = shared_from_this(), whole] {
            HttpResponse answer = self->route_.exchange->Finish(whole);
            asio::post(self->stream_.get_executor(),
                       [self, answer = std::move(answer)]() mutable {
                           self->route_ = {};
                           self->Send(std::move(answer));
                       });
        });
    }

    void Refuse(int status, const std::string& text) {
        HttpResponse answer;
        answer.status = status;
        answer.body = text + "\n";
        answer.close = true;
        Send(std::move(answer));
    }

    template <typename Body>
    void Prepare(http::response<Body>& message, const HttpResponse& answer, bool keepAlive) {
        message.result(static_cast<unsigned>(answer.status));
        message.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : state_->settings.commonHeaders) message.set(name, value);
        for (const auto& [name, value] : answer.headers) message.insert(name, value);
        message.keep_alive(keepAlive);
        message.prepare_payload();
    }

    void Send(HttpResponse answer) {
        // A body left unread (answered on its head, refused, cut short) ends the connection.
        const bool bodyRead = parser_ && parser_->is_done();
        const bool keepAlive = keepAlive_ && !answer.close && bodyRead && !state_->stopped;
        std::uint64_t size = answer.body.size();
        if (!answer.file.empty()) {
            auto message = std::make_shared<http::response<http::file_body>>();
            beast::error_code error;
            message->body().open(answer.file.c_str(), beast::file_mode::scan, error);
            if (error) {
                answer = HttpResponse{500, "text/plain; charset=utf-8",
                                      "the file cannot be read\n", {}, {}, true};
                return Send(std::move(answer));
            }
            size = message->body().size();
            Prepare(*message, answer, keepAlive);
            return Write(message, size, keepAlive);
        }
        auto message = std::make_shared<http::response<http::string_body>>();
        message->body() = std::move(answer.body);
        Prepare(*message, answer, keepAlive);
        Write(message, size, keepAlive);
    }

    template <typename Message>
    void Write(std::shared_ptr<Message> message, std::uint64_t size, bool keepAlive) {
        stream_.expires_after(limits().answer + std::chrono::milliseconds(
                                                    size * 1000 / std::max<std::uint64_t>(
                                                                      1, limits().bodyBytesPerSecond)));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, keepAlive](beast::error_code error,
                                                                          std::size_t) {
                              if (error) return self->Close();
                              if (!keepAlive) return self->Linger();
                              self->Reset();
                              self->WaitForRequest();
                          });
    }

    void Reset() {
        parser_.reset();
        decoder_.reset();
        route_ = {};
        arrived_ = decoded_ = 0;
        tooLarge_ = stopped_ = false;
    }

    void Linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        piece_ = std::make_unique<char[]>(kPieceBytes);
        lingering_ = kLingerBytes;
        stream_.expires_after(kLinger);
        Drain();
    }

    void Drain() {
        stream_.async_read_some(asio::buffer(piece_.get(), kPieceBytes),
                                [self = shared_from_this()](beast::error_code error,
                                                            std::size_t got) {
                                    if (error || got >= self->lingering_) return self->Close();
                                    self->lingering_ -= got;
                                    self->Drain();
                                });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    State* state_;  // outlives every connection: it owns the io_context they run on
    beast::tcp_stream stream_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    HttpRequest request_;
    bool keepAlive_ = false;
    HttpRoute route_;
    std::optional<GzipDecoder> decoder_;
    std::unique_ptr<char[]> piece_;
    Clock::time_point bodyStarted_;
    std::uint64_t arrived_ = 0;
    std::uint64_t decoded_ = 0;
    bool tooLarge_ = false;
    bool stopped_ = false;  // the route said stop
    std::size_t lingering_ = 0;
};

}  // namespace

void HttpServer::State::Accept() {
    acceptor.async_accept(
        asio::make_strand(io), [self = this](beast::error_code error,
                                                           tcp::socket socket) {
            if (self->stopped) return;
            if (!error) {
                beast::error_code ignored;
                const auto remote = socket.remote_endpoint(ignored);
                std::string peer = ignored ? std::string() : remote.address().to_string();
                const bool proxy =
                    !self->settings.trustedProxy.empty() && peer == self->settings.trustedProxy;
                if (!ignored && self->limits.Open(peer, proxy)) {
                    socket.set_option(tcp::no_delay(true), ignored);
                    std::make_shared<Connection>(self, std::move(socket), std::move(peer))
                        ->Start();
                } else {
                    socket.close(ignored);
                }
            }
            self->Accept();
        });
}

HttpServer::HttpServer(HttpSettings settings, HttpHandler handler)
    : state_(std::make_unique<State>(std::move(settings), std::move(handler))) {}

HttpServer::~HttpServer() {
    Stop();
    state_->workers.join();
}

int HttpServer::Bind(const std::string& host, int port) {
    beast::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) return -1;
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return -1;
    return acceptor.local_endpoint().port();
}

bool HttpServer::Run() {
    if (!state_->acceptor.is_open() || state_->stopped) return false;
    state_->Accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < std::max<std::size_t>(1, state_->settings.ioThreads); ++i) {
        threads.emplace_back([this] { state_->io.run(); });
    }
    state_->io.run();
    for (std::thread& thread : threads) thread.join();
    return true;
}

void HttpServer::Stop() {
    state_->stopped = true;
    asio::post(state_->io, [state = state_.get()] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        state->io.stop();
    });
}

}  // namespace collector
