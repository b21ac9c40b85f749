// How many uploads each client address may send: a token bucket per address, filled at a steady
// rate up to a burst. Uploads need no token, so this is what keeps one client from filling the
// disk.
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

    // `burst` uploads at once, then `perMinute` a minute.
    RateLimit(double burst, double perMinute) : burst_(burst), perSecond_(perMinute / 60) {}

    // Takes one upload's worth from `address`'s bucket; false when it is empty.
    bool Take(const std::string& address, Clock::time_point now = Clock::now());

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
