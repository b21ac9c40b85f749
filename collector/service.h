// The whole service: options, the token, the store, the processing and the HTTP server, until a
// SIGINT or SIGTERM ends it.
#pragma once

#include <string>
#include <vector>

namespace collector {

// Runs the collector with `arguments` (the program's name excluded); returns the exit code.
// `defaultReader` is the report program used when --reader is not given.
int RunService(const std::vector<std::string>& arguments, const std::string& defaultReader);

}  // namespace collector
