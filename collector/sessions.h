// The sessions the login form begins: a random id (the cookie's value) and a random CSRF token of
// its own that the pages put in their forms. Kept in memory only, so a restart ends every session;
// a session ends when it has not been used for a while, and in any case some hours after the login,
// so a cookie that leaks does not open the collector for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct Session {
    std::string id;    // the cookie's value
    std::string csrf;  // what a form or a script sends back with each change
};

struct SessionLimits {
    std::chrono::seconds idle = std::chrono::hours(2);
    std::chrono::seconds absolute = std::chrono::hours(12);  // from the login
    std::size_t most = 256;  // kept at once; a login past this ends the oldest
};

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    explicit Sessions(SessionLimits limits = {}) : limits_(limits) {}

    // A new session: an id and a CSRF token, each 32 random bytes in hex.
    Session Begin(Clock::time_point now);
    // The session whose id is `cookie`, when it has not expired; finding it counts as its use.
    std::optional<Session> Find(std::string_view cookie, Clock::time_point now);
    // Ends the session whose id is `cookie`, if any.
    void End(std::string_view cookie);

private:
    struct Kept {
        Session session;
        Clock::time_point begun;
        Clock::time_point used;
    };

    bool Expired(const Kept& kept, Clock::time_point now) const;
    // The index of the session whose id is `cookie`, or size() when none.
    std::size_t Match(std::string_view cookie) const;

    SessionLimits limits_;
    std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest login first
};

}  // namespace collector
