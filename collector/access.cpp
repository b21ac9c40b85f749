// An origin is compared as its parts (scheme, lowercase host, port as a number), not as text, so
// that "HTTP://Host" and "http://host:80" are the collector's own and "http://host:8080" is not.
// The host is compared whole, so a Referer's userinfo or a second host glued on never passes for
// the own; what cannot be split into host and port is refused, which only ever refuses a change.
#include "collector/access.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "collector/http/letters.h"
#include "collector/token.h"

namespace collector {
namespace {

struct Place {
    std::string host;  // lowercase, with the brackets of an IPv6 address
    unsigned port = 0;
    bool operator==(const Place&) const = default;
};

std::optional<unsigned> Port(std::string_view text) {
    unsigned port = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc() || stop != end || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// host[:port], as in a Host header or after the "//" of a URL.
std::optional<Place> Authority(std::string_view text, unsigned defaultPort) {
    std::string_view host = text.substr(0, text.find(':'));
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
    }
    const std::string_view rest = text.substr(host.size());
    if (host.empty()) return std::nullopt;
    Place place{std::string(host), defaultPort};
    for (char& c : place.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rest.empty()) return place;
    if (rest.front() != ':') return std::nullopt;
    const auto port = Port(rest.substr(1));
    if (!port) return std::nullopt;
    place.port = *port;
    return place;
}

// The place `url` names when its scheme is `scheme`. An Origin is scheme://host[:port] alone; a
// Referer goes on with a path, a query or a fragment, which are cut off.
std::optional<Place> Named(std::string_view url, std::string_view scheme, unsigned defaultPort,
                           bool pathFollows) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos || !SameLetters(url.substr(0, separator), scheme)) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(separator + 3);
    if (pathFollows) authority = authority.substr(0, authority.find_first_of("/?#"));
    return Authority(authority, defaultPort);
}

bool BearerHeader(std::string_view authorization) { return authorization.starts_with("Bearer "); }

bool CarriesToken(std::string_view authorization, std::string_view token) {
    return SameSecret(authorization.substr(7), token);
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host,
                bool tls) {
    const std::string_view scheme = tls ? "https" : "http";
    const unsigned defaultPort = tls ? 443 : 80;
    const auto own = Authority(host, defaultPort);
    if (!own) return false;
    const auto named = !origin.empty()    ? Named(origin, scheme, defaultPort, false)
                       : !referer.empty() ? Named(referer, scheme, defaultPort, true)
                                          : std::nullopt;
    return named && *named == *own;
}

Access MayRead(const Credentials& credentials, std::string_view token) {
    if (BearerHeader(credentials.authorization)) {
        return CarriesToken(credentials.authorization, token) ? Access::kAllowed
                                                              : Access::kNotSignedIn;
    }
    return credentials.session ? Access::kAllowed : Access::kNotSignedIn;
}

Access MayChange(const Credentials& credentials, std::string_view csrf, bool sameOrigin,
                 std::string_view token) {
    if (BearerHeader(credentials.authorization)) return MayRead(credentials, token);
    if (!credentials.session) return Access::kNotSignedIn;
    const bool csrfRight = SameSecret(csrf, credentials.session->csrf);
    return csrfRight && sameOrigin ? Access::kAllowed : Access::kForged;
}

}  // namespace collector
