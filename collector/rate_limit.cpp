// The map of buckets is bounded: when it grows past kMaxBuckets, buckets that have filled up again
// are dropped (a full bucket and a missing one answer the same, which is also why giving back to a
// missing bucket does nothing).
#include "collector/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace collector {
namespace {

constexpr std::size_t kMaxBuckets = 65536;

}  // namespace

bool RateLimit::Take(const std::string& address, Clock::time_point now) {
    return TakeOrWait(address, now) == std::chrono::seconds(0);
}

std::chrono::seconds RateLimit::TakeOrWait(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto refill = [&](Bucket& bucket) {
        const std::chrono::duration<double> elapsed = now - bucket.filled;
        bucket.tokens =
            std::min(burst_, bucket.tokens + std::max(0.0, elapsed.count()) * perSecond_);
        bucket.filled = now;
    };
    if (buckets_.size() >= kMaxBuckets) {
        for (auto entry = buckets_.begin(); entry != buckets_.end();) {
            refill(entry->second);
            entry = entry->second.tokens >= burst_ ? buckets_.erase(entry) : std::next(entry);
        }
    }
    auto [found, added] = buckets_.try_emplace(address, Bucket{burst_, now});
    Bucket& bucket = found->second;
    if (!added) refill(bucket);
    if (bucket.tokens < 1) {
        const double wait = std::ceil((1 - bucket.tokens) / perSecond_);
        return std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(wait)));
    }
    bucket.tokens -= 1;
    return std::chrono::seconds(0);
}

void RateLimit::GiveBack(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = buckets_.find(address);
    if (found != buckets_.end()) found->second.tokens += 1;  // the next refill caps it at the burst
}

}  // namespace collector
