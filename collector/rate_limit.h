// How often each client address may do a thing: a token bucket per address, filled at a steady
// rate up to a burst. Uploads need no token, so this is what keeps one client from filling the
// disk; the login's guesses at the token are bounded the same way, so that the token cannot be
// guessed from one address faster than a few a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace collector {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // `burst` at once, then `perMinute` a minute (more than 0).
    RateLimit(double burst, double perMinute) : burst_(burst), perSecond_(perMinute / 60) {}

    // Takes one from `address`'s bucket; false when it is empty.
    bool Take(const std::string& address, Clock::time_point now = Clock::now());
    // Takes one from `address`'s bucket and answers zero; when the bucket is empty, takes nothing
    // and answers how long until it holds one again, in whole seconds (at least 1), as
    // Retry-After says it.
    std::chrono::seconds TakeOrWait(const std::string& address,
                                    Clock::time_point now = Clock::now());
    // Puts back one that a Take took, up to the burst: a login with the right token costs no guess.
    // Taking first and giving back after keeps guesses made at once from all passing an empty
    // bucket's check.
    void GiveBack(const std::string& address);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point filled;
    };

    double burst_;
    double perSecond_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace collector
