// The collector's HTTP/1.1 transport, built to face clients it cannot trust: event-driven (a few
// threads serve every connection, so a slow client holds memory, never a thread), and each stage
// of a request bounded on its own: the wait for a request, the head, the body's pace, the body's
// decoded size, the connections per address and in all. Handling that may block (the disk, the
// store) runs on worker threads apart from the connections.
//
// A request whose body is refused, or answered before it was read, ends its connection: the
// unread rest is never taken for the next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace collector {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
    std::chrono::milliseconds idle{15000};       // the wait for a request's first byte
    std::chrono::milliseconds head{10000};       // the whole head, from its first byte
    std::chrono::milliseconds bodyStall{10000};  // the longest wait for the body's next bytes
    std::chrono::milliseconds bodyGrace{10000};  // the start of a body, before its pace counts
    std::uint64_t bodyBytesPerSecond = 16u << 10;  // the least a body averages after the grace
    std::chrono::milliseconds answer{30000};       // writing an answer, plus its size at that pace
    std::size_t headBytes = 16u << 10;             // request line and header fields together
    std::size_t headFields = 100;
    std::size_t connections = 4096;
    std::size_t connectionsPerAddress = 64;
};

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: the path and the query
    std::string path;    // the target up to '?'
    std::string query;   // what follows '?', not decoded
    HeaderList headers;
    std::string peer;    // the address of the connection's other end
    std::string client;  // the client's address: the peer's, or the one a trusted proxy forwarded

    // The value of the first header `name` (any case), or empty.
    std::string Header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string file;  // when set, the body is this file's content, read as it is sent
    HeaderList headers;
    bool close = false;  // end the connection after this answer
};

// One request's handling, begun once its head is read.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    // The body's decoded bytes as they arrive, on the connection's thread, so it must not block
    // long; false stops the reading: Finish answers and the connection closes.
    virtual bool Add(std::string_view bytes) = 0;
    // The answer, on a worker thread; `whole` is false when Add stopped the body.
    virtual HttpResponse Finish(bool whole) = 0;
};

struct HttpRoute {
    std::uint64_t bodyLimit = 0;  // decoded bytes; past it the transport answers 413
    std::unique_ptr<HttpExchange> exchange;
};

// Called on the connection's thread once a head is read, so it must not block: an answer at once
// (any body then goes unread and the connection closes) or the route that reads the body.
using HttpHandler = std::function<std::variant<HttpResponse, HttpRoute>(const HttpRequest&)>;

struct HttpSettings {
    HttpLimits limits;
    std::string trustedProxy;  // the peer whose X-Forwarded-For names the client; empty: none
    std::size_t ioThreads = 2;
    std::size_t workerThreads = 8;
    HeaderList commonHeaders;  // added to every answer
};

class HttpServer {
public:
    HttpServer(HttpSettings settings, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `host`:`port` (0: any free port) with the system's longest backlog; returns the
    // port, or -1.
    int Bind(const std::string& host, int port);
    // Serves until Stop; false when serving could not start.
    bool Run();
    // Ends serving; safe from any thread, also before Run.
    void Stop();

    struct State;  // what the connections share; defined with them

private:
    std::unique_ptr<State> state_;
};

}  // namespace collector
