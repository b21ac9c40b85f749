// The name=value pairs of a URL's query or of an application/x-www-form-urlencoded body:
// '+' is a space and %XX a byte; a malformed escape is kept as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collector {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

FormPairs ParseForm(std::string_view text);

// The first value of `name`, or nothing.
std::optional<std::string> FormValue(const FormPairs& pairs, std::string_view name);

}  // namespace collector
