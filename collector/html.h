// Text for an HTML page: every string that came from a dump or an upload passes through Escape on
// its way into the page, whatever it looks like.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// `text` with & < > " ' as character references, safe in element content and in quoted attribute
// values alike; NUL and other control bytes but tab and newline become U+FFFD.
std::string Escape(std::string_view text);

// "2026-12-15 11:22:09 UTC".
std::string UtcTime(std::int64_t secondsSince1970);

}  // namespace collector
