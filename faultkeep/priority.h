// The priority class faultkeep runs at while the crashed process waits for it. Portable, so that
// the choice is tested natively.
#pragma once

#include <cstdint>
#include <optional>

namespace faultkeep {

// Priority classes, with Windows' values.
inline constexpr std::uint32_t kNormalPriorityClass = 0x0020;
inline constexpr std::uint32_t kIdlePriorityClass = 0x0040;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;

// The hand-off starts the tool below normal priority so that it does not compete with the
// machine's work, but the crashed process's other threads keep running until the dump begins and
// could starve it: started below normal or idle, it runs at normal for as long as the crashed
// process waits for it. Started at normal or above, it keeps its class (nullopt).
constexpr std::optional<std::uint32_t> PriorityWhileDumping(std::uint32_t startClass) {
    if (startClass == kBelowNormalPriorityClass || startClass == kIdlePriorityClass) {
        return kNormalPriorityClass;
    }
    return std::nullopt;
}

}  // namespace faultkeep
