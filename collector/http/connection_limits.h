// How many connections the service holds: at most so many in all and so many from one address,
// so that one client, however many sockets it opens, leaves room for everyone else.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace collector {

class ConnectionLimits {
public:
    ConnectionLimits(std::size_t total, std::size_t perAddress)
        : total_(total), perAddress_(perAddress) {}

    // Counts a new connection from `address`; false (and nothing counted) when it would pass a
    // bound. `anyCount` lifts the bound per address (a trusted proxy speaks for many clients).
    bool Open(const std::string& address, bool anyCount = false);
    // Counts one connection from `address` closed; each successful Open is closed once.
    void Close(const std::string& address);

    std::size_t open() const;

private:
    std::size_t total_;
    std::size_t perAddress_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace collector
