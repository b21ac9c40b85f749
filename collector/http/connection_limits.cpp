// An address leaves the map when its last connection closes, so the map holds no more entries
// than there are connections.
#include "collector/http/connection_limits.h"

namespace collector {

bool ConnectionLimits::Open(const std::string& address, bool anyCount) {
    std::lock_guard lock(mutex_);
    if (open_ >= total_) return false;
    std::size_t& count = byAddress_[address];
    if (!anyCount && count >= perAddress_) {
        if (count == 0) byAddress_.erase(address);
        return false;
    }
    ++count;
    ++open_;
    return true;
}

void ConnectionLimits::Close(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = byAddress_.find(address);
    if (found == byAddress_.end()) return;
    --open_;
    if (--found->second == 0) byAddress_.erase(found);
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace collector
