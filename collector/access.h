// Who may read and who may change: the decisions on a request's credentials, apart from the HTTP
// layer that gathers them. A bearer of the token may do anything; a browser's session cookie opens
// the pages, but a change (any POST but the upload and the login) also needs the session's CSRF
// token and an Origin (or Referer) that is the collector's own, so that a page elsewhere cannot
// make a signed-in browser change anything. The cookie alone never changes anything.
#pragma once

#include <string_view>

#include "collector/sessions.h"

namespace collector {

// Whether the request comes from a page of this service: `origin` (the Origin header) or, when
// that is empty, `referer` (the Referer header) names the scheme (https when `tls`), the host and
// the port of `host` (the Host header), a missing port being the scheme's own. Another port of
// the same host is another origin. Refused: the origin "null", userinfo, both headers empty.
bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host, bool tls);

enum class Access {
    kAllowed,
    kNotSignedIn,  // no credentials, or a wrong bearer: 401, or the login page
    kForged,       // a session, but not the CSRF token or not the own origin: 403
};

// What a request carries, as the HTTP layer found it.
struct Credentials {
    std::string_view authorization;    // the Authorization header; empty when none
    const Session* session = nullptr;  // Sessions::Find of the cookie; null when none or expired
};

// Whether a request that changes nothing (a page, a GET of the API) may be answered. A header
// "Bearer ..." decides alone: a wrong bearer is not made good by a cookie.
Access MayRead(const Credentials& credentials, std::string_view token);

// Whether a request that changes something may be done. `csrf` is the form field csrf, or else
// the header X-CSRF-Token; `sameOrigin` is SameOrigin of the request's headers. Neither counts for
// a bearer, which no other site can make a browser send.
Access MayChange(const Credentials& credentials, std::string_view csrf, bool sameOrigin,
                 std::string_view token);

}  // namespace collector
