// The collector's HTTP service: uploads in (/submit, no token, bounded and rate-limited per
// address), symbols in (/symbols, with the token), the pages and the JSON API (with the token:
// a bearer header, or the cookie of a session the login form began). A session is a random value
// of its own, kept in memory only, so the token itself never sits in a browser, and a restart
// ends every session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/processor.h"
#include "collector/rate_limit.h"
#include "collector/store.h"
#include "collector/upload.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace collector {

struct ServerSettings {
    std::string token;
    UploadLimits upload;
    std::uint64_t symbolsBytes = std::uint64_t{512} << 20;  // a symbols upload, and 4x unpacked
    double uploadBurst = 20;
    double uploadsPerMinute = 60;
    std::size_t threads = 16;
};

class Server {
public:
    Server(Store& store, Processor& processor, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `host`:`port` (0: any free port); returns the port, or -1.
    int Bind(const std::string& host, int port);
    // Serves until Stop; false when serving failed.
    bool Listen();
    void Stop();

private:
    void Routes();
    bool Authorized(const httplib::Request& request) const;
    bool PageAllowed(const httplib::Request& request, httplib::Response& response) const;
    bool ApiAllowed(const httplib::Request& request, httplib::Response& response) const;
    void Submit(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& reader);
    void Symbols(const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader& reader);

    Store& store_;
    Processor& processor_;
    ServerSettings settings_;
    RateLimit rateLimit_;
    mutable std::mutex sessionsMutex_;
    std::vector<std::string> sessions_;  // oldest first
    std::unique_ptr<httplib::Server> http_;
};

}  // namespace collector
