// httplib reads a gzip body (Content-Encoding: gzip) through zlib before the handler's receiver
// sees it, piece by piece, so the bounds on what the receiver keeps bound the decompressed size:
// a gzip bomb stops at the bound. An answer given before the body is read whole closes the
// connection, so that the unread rest is never taken for the next request.
#include "collector/server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "collector/api.h"
#include "collector/pages.h"
#include "collector/random_id.h"
#include "collector/symbol_archive.h"
#include "collector/token.h"

namespace collector {
namespace {

constexpr char kCookie[] = "collector_session";
// Sessions kept at once; a login past this ends the oldest.
constexpr std::size_t kMaxSessions = 256;
// Room for the multipart framing around the dump and the fields.
constexpr std::uint64_t kFramingBytes = 64u << 10;

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

void Refuse(httplib::Response& response, int status, const std::string& text) {
    Answer(response, status, text);
    response.set_header("Connection", "close");
}

std::string CookieToken(const httplib::Request& request) {
    const std::string cookies = request.get_header_value("Cookie");
    std::size_t start = 0;
    while (start < cookies.size()) {
        auto end = cookies.find(';', start);
        if (end == std::string::npos) end = cookies.size();
        std::string pair = cookies.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        const std::string prefix = std::string(kCookie) + "=";
        if (pair.rfind(prefix, 0) == 0) return pair.substr(prefix.size());
        start = end + 1;
    }
    return {};
}

std::uint64_t DeclaredLength(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
}

void Html(httplib::Response& response, const std::string& page, int status = 200) {
    response.status = status;
    response.set_content(page, "text/html; charset=utf-8");
}

void Json(httplib::Response& response, const std::string& text, int status = 200) {
    response.status = status;
    response.set_content(text, "application/json");
}

}  // namespace

Server::Server(Store& store, Processor& processor, ServerSettings settings)
    : store_(store),
      processor_(processor),
      settings_(std::move(settings)),
      rateLimit_(settings_.uploadBurst, settings_.uploadsPerMinute),
      http_(std::make_unique<httplib::Server>()) {
    const std::size_t threads = settings_.threads;
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_->set_payload_max_length(std::max<std::uint64_t>(
        settings_.upload.dumpBytes + settings_.upload.fieldBytes + kFramingBytes,
        settings_.symbolsBytes));
    Routes();
}

Server::~Server() = default;

int Server::Bind(const std::string& host, int port) {
    if (port == 0) return http_->bind_to_any_port(host);
    return http_->bind_to_port(host, port) ? port : -1;
}

bool Server::Listen() { return http_->listen_after_bind(); }

void Server::Stop() { http_->stop(); }

bool Server::Authorized(const httplib::Request& request) const {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) return SameSecret(header.substr(7), settings_.token);
    const std::string cookie = CookieToken(request);
    if (cookie.empty()) return false;
    std::lock_guard lock(sessionsMutex_);
    // Every session is compared, whichever matches, so that the time tells nothing of which.
    bool found = false;
    for (const std::string& session : sessions_) found |= SameSecret(cookie, session);
    return found;
}

bool Server::PageAllowed(const httplib::Request& request, httplib::Response& response) const {
    if (Authorized(request)) return true;
    response.status = 303;
    response.set_header("Location", "/login");
    return false;
}

bool Server::ApiAllowed(const httplib::Request& request, httplib::Response& response) const {
    if (Authorized(request)) return true;
    response.set_header("WWW-Authenticate", "Bearer");
    Json(response, ErrorJson("the collector's token is needed"), 401);
    return false;
}

void Server::Routes() {
    http_->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                            "frame-ancestors 'none'");
        response.set_header("Cache-Control", "no-store");
    });
    http_->Post("/submit", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
        Submit(request, response, reader);
    });
    http_->Post("/symbols", [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        Symbols(request, response, reader);
    });

    http_->Get("/login", [](const httplib::Request&, httplib::Response& response) {
        Html(response, LoginPage(""));
    });
    http_->Post("/login", [this](const httplib::Request& request, httplib::Response& response) {
        if (!SameSecret(request.get_param_value("token"), settings_.token)) {
            Html(response, LoginPage("That is not the collector's token."), 401);
            return;
        }
        const std::string session = RandomHex(32);
        {
            std::lock_guard lock(sessionsMutex_);
            if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
            sessions_.push_back(session);
        }
        response.status = 303;
        response.set_header("Location", "/");
        response.set_header("Set-Cookie", std::string(kCookie) + "=" + session +
                                              "; Path=/; HttpOnly; SameSite=Strict");
    });
    http_->Post("/logout", [this](const httplib::Request& request, httplib::Response& response) {
        {
            const std::string cookie = CookieToken(request);
            std::lock_guard lock(sessionsMutex_);
            std::erase_if(sessions_,
                          [&](const std::string& session) { return SameSecret(cookie, session); });
        }
        response.status = 303;
        response.set_header("Location", "/login");
        response.set_header(
            "Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    });

    auto groupRows = [this] {
        std::vector<GroupRow> rows;
        for (GroupSummary& group : store_.Groups()) {
            std::vector<DayCount> days = store_.GroupDays(group.groupId);
            rows.push_back({std::move(group), std::move(days)});
        }
        return rows;
    };
    auto groupRow = [this](const std::string& id) -> std::optional<GroupRow> {
        auto group = store_.Group(id);
        if (!group) return std::nullopt;
        return GroupRow{*group, store_.GroupDays(id)};
    };

    http_->Get("/",
               [this, groupRows](const httplib::Request& request, httplib::Response& response) {
                   if (!PageAllowed(request, response)) return;
                   Html(response, GroupsPage(groupRows(), store_.PendingCount(), Now()));
               });
    http_->Get("/groups/([0-9a-f]{16})",
               [this, groupRow](const httplib::Request& request, httplib::Response& response) {
                   if (!PageAllowed(request, response)) return;
                   const auto row = groupRow(request.matches[1]);
                   if (!row) return Html(response, MessagePage("Not found", "No such group."), 404);
                   Html(response, GroupPage(*row, store_.GroupReports(row->group.groupId), Now()));
               });
    http_->Get("/reports/([0-9a-f]{32})",
               [this](const httplib::Request& request, httplib::Response& response) {
                   if (!PageAllowed(request, response)) return;
                   const auto report = store_.Find(request.matches[1]);
                   if (!report)
                       return Html(response, MessagePage("Not found", "No such report."), 404);
                   Html(response, ReportPage(*report));
               });
    http_->Get("/reports/([0-9a-f]{32})/dump", [this](const httplib::Request& request,
                                                      httplib::Response& response) {
        if (!PageAllowed(request, response)) return;
        const std::string id = request.matches[1];
        std::ifstream file(store_.DumpPath(id), std::ios::binary);
        if (!IsReportId(id) || !store_.Find(id) || !file) {
            return Html(response, MessagePage("Not found", "No such report."), 404);
        }
        std::ostringstream bytes;
        bytes << file.rdbuf();
        response.set_header("Content-Disposition", "attachment; filename=\"" + id + ".dmp\"");
        response.set_content(bytes.str(), "application/octet-stream");
    });

    http_->Get("/api/groups",
               [this, groupRows](const httplib::Request& request, httplib::Response& response) {
                   if (!ApiAllowed(request, response)) return;
                   Json(response, GroupsJson(groupRows(), store_.PendingCount()));
               });
    http_->Get("/api/groups/([0-9a-f]{16})",
               [this, groupRow](const httplib::Request& request, httplib::Response& response) {
                   if (!ApiAllowed(request, response)) return;
                   const auto row = groupRow(request.matches[1]);
                   if (!row) return Json(response, ErrorJson("no such group"), 404);
                   Json(response, GroupJson(*row, store_.GroupReports(row->group.groupId)));
               });
    http_->Get("/api/reports/([0-9a-f]{32})",
               [this](const httplib::Request& request, httplib::Response& response) {
                   if (!ApiAllowed(request, response)) return;
                   const auto report = store_.Find(request.matches[1]);
                   if (!report) return Json(response, ErrorJson("no such report"), 404);
                   Json(response, ReportJson(*report));
               });
}

void Server::Submit(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& reader) {
    if (!rateLimit_.Take(request.remote_addr)) {
        response.set_header("Retry-After", "60");
        return Refuse(response, 429, "too many uploads from this address; try again later");
    }
    const UploadLimits& limits = settings_.upload;
    if (DeclaredLength(request) > limits.dumpBytes + limits.fieldBytes + kFramingBytes) {
        return Refuse(response, 413, "the upload is larger than the collector takes");
    }
    if (!request.is_multipart_form_data()) {
        return Refuse(response, 400, "the upload must be multipart/form-data");
    }
    UploadBuilder builder(limits);
    const bool read =
        reader([&](const httplib::MultipartFormData& part) { return builder.BeginPart(part.name); },
               [&](const char* data, std::size_t size) {
                   return builder.Add({data, size});
               });
    if (builder.problem() == UploadProblem::kTooLarge) {
        return Refuse(response, 413, "the upload is larger than the collector takes");
    }
    if (!read) return Refuse(response, 400, "the upload's body cannot be read");
    Upload upload;
    if (const auto problem = builder.Finish(upload)) {
        switch (*problem) {
        case UploadProblem::kTooLarge:
            return Refuse(response, 413, "the upload is larger than the collector takes");
        case UploadProblem::kNoDump:
            return Answer(response, 400, std::string("the upload needs one field ") + kDumpField);
        case UploadProblem::kNotMinidump:
            return Answer(response, 400, "the uploaded file is not a minidump");
        }
    }
    upload.client = request.remote_addr;
    const auto added = store_.Add(upload, Now());
    if (const auto* failure = std::get_if<WriteFailure>(&added)) {
        std::fprintf(stderr, "collector: an upload was not kept: %s\n", failure->message.c_str());
        if (failure->NoRoom()) {
            response.set_header("Retry-After", "300");
            return Answer(response, 503, "the collector has no room for the dump now");
        }
        return Answer(response, 500, "the collector could not keep the dump");
    }
    const std::string& id = std::get<std::string>(added);
    processor_.Enqueue(id, UploaderOf(upload.client, upload.fields));
    response.set_content("CrashID=" + id + "\n", "text/plain; charset=utf-8");
}

void Server::Symbols(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader) {
    if (!Authorized(request)) {
        response.set_header("WWW-Authenticate", "Bearer");
        return Refuse(response, 401, "the collector's token is needed");
    }
    if (DeclaredLength(request) > settings_.symbolsBytes) {
        return Refuse(response, 413, "the symbols are larger than the collector takes");
    }
    std::vector<std::uint8_t> body;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (size > settings_.symbolsBytes - body.size()) {
            tooLarge = true;
            return false;
        }
        body.insert(body.end(), data, data + size);
        return true;
    });
    if (tooLarge) return Refuse(response, 413, "the symbols are larger than the collector takes");
    if (!read) return Refuse(response, 400, "the body cannot be read");
    const SymbolsAnswer answer =
        request.has_param("path")
            ? AddSymbolFile(store_.SymbolsDirectory(), request.get_param_value("path"), body)
            : AddSymbolArchive(store_.SymbolsDirectory(), store_.ScratchDirectory(), body,
                               settings_.symbolsBytes * 4);
    if (const auto* refused = std::get_if<SymbolsRefused>(&answer)) {
        return Answer(response, refused->noRoom ? 503 : 400, "symbols refused: " + refused->why);
    }
    const std::size_t files = std::get<SymbolsAdded>(answer).files;
    processor_.SymbolsAdded();
    Answer(response, 200, "added " + std::to_string(files) + " files");
}

}  // namespace collector
