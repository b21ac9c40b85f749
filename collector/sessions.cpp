// A cookie is compared with every session kept, whichever matches, so that the time of an answer
// tells nothing of which session, or how much of an id, a guess got right. There are few sessions
// (a bound of a few hundred), so a list does.
#include "collector/sessions.h"

#include "collector/random_id.h"
#include "collector/token.h"

namespace collector {

bool Sessions::Expired(const Kept& kept, Clock::time_point now) const {
    return now - kept.used >= limits_.idle || now - kept.begun >= limits_.absolute;
}

std::size_t Sessions::Match(std::string_view cookie) const {
    std::size_t found = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (SameSecret(cookie, kept_[i].session.id)) found = i;
    }
    return found;
}

Session Sessions::Begin(Clock::time_point now) {
    Kept kept{{RandomHex(32), RandomHex(32)}, now, now};
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& old) { return Expired(old, now); });
    while (!kept_.empty() && kept_.size() >= limits_.most) kept_.erase(kept_.begin());
    kept_.push_back(kept);
    return kept.session;
}

std::optional<Session> Sessions::Find(std::string_view cookie, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::size_t found = Match(cookie);
    if (found == kept_.size()) return std::nullopt;
    Kept& kept = kept_[found];
    if (Expired(kept, now)) {
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(found));
        return std::nullopt;
    }
    kept.used = now;
    return kept.session;
}

void Sessions::End(std::string_view cookie) {
    std::lock_guard lock(mutex_);
    const std::size_t found = Match(cookie);
    if (found < kept_.size()) kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(found));
}

}  // namespace collector
