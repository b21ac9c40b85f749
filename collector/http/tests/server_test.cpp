// The transport on a real socket of 127.0.0.1, with a small route behind it and bounds made short
// so that each one is seen to act: every refusal answers once and ends its connection, every
// stalled stage ends its connection, and what a body decodes to is what the route receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "collector/http/server.h"
#include "collector/http/tests/gzip_testing.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// The longest any read of a test waits: far past every bound below, so only a fault reaches it.
constexpr int kWatchdogMs = 20000;

HttpResponse Text(int status, std::string body) {
    HttpResponse answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// A route that gathers the body and answers with what it got.
class Echo : public HttpExchange {
public:
    explicit Echo(std::string client) : client_(std::move(client)) {}
    bool Add(std::string_view bytes) override {
        if (bytes.find("STOP") != std::string_view::npos) return false;
        body_.append(bytes);
        return true;
    }
    HttpResponse Finish(bool whole) override {
        if (!whole) return Text(409, "stopped\n");
        return Text(200, client_ + " " + std::to_string(body_.size()) + ":" + body_);
    }

private:
    std::string client_;
    std::string body_;
};

class Served {
public:
    explicit Served(HttpSettings settings)
        : server_(std::move(settings), [](const HttpRequest& request)
                                           -> std::variant<HttpResponse, HttpRoute> {
              if (request.path == "/early") return Text(403, "no\n");
              const std::uint64_t limit = request.path == "/large" ? (4u << 20) : 1000;
              return HttpRoute{limit, std::make_unique<Echo>(request.client)};
          }) {
        port_ = server_.Bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.Run(); });
    }
    ~Served() {
        server_.Stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    HttpServer server_;
    int port_ = -1;
    std::thread thread_;
};

HttpSettings Quick() {
    HttpSettings settings;
    settings.limits.idle = 300ms;
    settings.limits.head = 300ms;
    settings.limits.bodyStall = 300ms;
    settings.limits.bodyGrace = 300ms;
    settings.limits.bodyBytesPerSecond = 1000;
    settings.limits.headBytes = 2048;
    settings.limits.headFields = 20;
    return settings;
}

class Client {
public:
    Client(int port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    // False when the server closed the connection before all was sent.
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes (true) or the watchdog (false).
    std::pair<std::string, bool> ReadToEnd() {
        std::string got;
        while (true) {
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, kWatchdogMs) <= 0) return {got, false};
            char buffer[65536];
            const ssize_t read = ::recv(fd_, buffer, sizeof buffer, 0);
            if (read <= 0) return {got, true};
            got.append(buffer, static_cast<std::size_t>(read));
        }
    }
    // One answer of a kept connection, interim answers (100 Continue) left out: up to the end of
    // its body (Content-Length).
    std::string ReadAnswer() {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::string got;
        while (true) {
            if (got.rfind(kContinue, 0) == 0) got.erase(0, kContinue.size());
            const auto head = got.find("\r\n\r\n");
            const auto length = got.find("Content-Length: ");
            if (head != std::string::npos && length < head) {
                const std::size_t size = std::stoul(got.substr(length + 16));
                if (got.size() >= head + 4 + size) return got;
            }
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, kWatchdogMs) <= 0) return got;
            char buffer[4096];
            const ssize_t read = ::recv(fd_, buffer, sizeof buffer, 0);
            if (read <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(read));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

int Status(const std::string& answer) {
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string Post(const std::string& path, const std::string& body,
                 const std::string& headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

TEST(HttpServer, EveryFramingOfABodyReachesTheRouteDecodedAndTheConnectionIsKept) {
    Served served(Quick());
    Client client(served.port());
    const std::string body = "hello, body";
    const std::string requests[] = {
        Post("/a", body),
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
        "6\r\n, body\r\n0\r\n\r\n",
        Post("/a", Gzip(body), "Content-Encoding: gzip\r\n"),
        Post("/a", body, "Expect: 100-continue\r\n"),
    };
    for (const std::string& request : requests) {
        ASSERT_TRUE(client.Send(request));
        const std::string answer = client.ReadAnswer();
        EXPECT_EQ(Status(answer), 200) << request;
        EXPECT_EQ(Body(answer), "127.0.0.1 11:hello, body") << request;
    }
    // A route's bound, not the parser's own default, decides what a body may declare.
    const std::string large(3u << 20, 'L');
    ASSERT_TRUE(client.Send(Post("/large", large)));
    EXPECT_EQ(Body(client.ReadAnswer()), "127.0.0.1 " + std::to_string(large.size()) + ":" + large);
}

TEST(HttpServer, ARefusedOrUnreadBodyAnswersOnceAndEndsTheConnection) {
    Served served(Quick());
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        // The body runs past the route's bound with a request hidden in it; what follows the
        // refusal is never read as a request.
        {"a body over the bound", Post("/a", std::string(1500, 'x') + "\r\n\r\n" + smuggled), 413},
        {"a declared length over the bound",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + smuggled, 413},
        {"chunks over the bound",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("3e8\r\n") + std::string(1000, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n" +
             smuggled,
         413},
        {"a gzip bomb", Post("/a", Gzip(std::string(1 << 20, 'x')), "Content-Encoding: gzip\r\n"),
         413},
        {"a body that is not the gzip it says", Post("/a", "plain", "Content-Encoding: gzip\r\n"),
         400},
        {"an encoding it does not read", Post("/a", "x", "Content-Encoding: br\r\n"), 415},
        {"the route stops the body", Post("/a", "STOP" + smuggled), 409},
        {"an answer on the head alone", Post("/early", "body" + smuggled), 403},
        {"too many header fields",
         "GET / HTTP/1.1\r\n" + [] {
             std::string fields;
             for (int i = 0; i < 21; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
             return fields;
         }() + "\r\n" + smuggled,
         431},
        {"too large a head", "GET / HTTP/1.1\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
         431},
        {"a malformed head", "NOT HTTP AT ALL\r\n\r\n" + smuggled, 400},
    };
    for (const auto& c : cases) {
        Client client(served.port());
        client.Send(c.request);
        const auto [answer, closed] = client.ReadToEnd();
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.what << ": two answers";
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    }
}

TEST(HttpServer, EachStalledStageEndsItsConnection) {
    Served served(Quick());
    const struct {
        const char* what;
        std::string first;
        std::string trickle;  // sent a byte at a time, every 50 ms, until the server closes
    } cases[] = {
        {"idle", "", ""},
        {"a head that never ends", "GET / HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"a body that stalls", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\nab", ""},
        {"a body below the pace", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n",
         std::string(900, 'b')},
    };
    for (const auto& c : cases) {
        Client client(served.port());
        client.Send(c.first);
        bool open = true;
        for (char byte : c.trickle) {
            std::this_thread::sleep_for(50ms);
            if (!(open = client.Send(std::string(1, byte)))) break;
        }
        const auto [answer, closed] = client.ReadToEnd();
        EXPECT_TRUE(closed) << c.what;
        EXPECT_EQ(answer.find("200 OK"), std::string::npos) << c.what;
    }
}

TEST(HttpServer, ConnectionsAreBoundedPerAddressAndAForwardedAddressIsTakenFromTheProxyOnly) {
    HttpSettings settings = Quick();
    settings.limits.idle = 20s;  // the held connections must stay while the test looks
    settings.limits.connectionsPerAddress = 4;
    settings.trustedProxy = "127.0.0.2";
    Served served(settings);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Client>(served.port()));
    Client refused(served.port());
    EXPECT_TRUE(refused.ReadToEnd().second);  // closed at once, answered nothing
    Client other(served.port(), "127.0.0.2");
    const std::string forwarded = "X-Forwarded-For: 203.0.113.9, 198.51.100.7\r\n";
    ASSERT_TRUE(other.Send(Post("/a", "x", forwarded)));
    EXPECT_EQ(Body(other.ReadAnswer()), "198.51.100.7 1:x");
    Client direct(served.port(), "127.0.0.3");
    ASSERT_TRUE(direct.Send(Post("/a", "x", forwarded)));
    EXPECT_EQ(Body(direct.ReadAnswer()), "127.0.0.3 1:x");
}

}  // namespace
}  // namespace collector
