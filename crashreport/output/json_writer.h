// The JSON writer that the report's and the groups' JSON share: strings, objects and arrays, each
// written whole as text.
#pragma once

#include <string>
#include <vector>

namespace crashreport {

// A JSON string, always valid UTF-8 whatever `text` holds: quotes, backslashes and control
// characters (C0, DEL, C1) escaped as \uXXXX, each byte that is not part of well-formed UTF-8
// replaced by U+FFFD, as the dump reader replaces an unpaired surrogate.
std::string JsonString(const std::string& text);

// A JSON object, its members written in the order added as `"key": value`; values are JSON
// already.
class JsonObject {
public:
    JsonObject& Add(const std::string& key, const std::string& json);
    std::string Text() const { return "{" + text_ + "}"; }

private:
    std::string text_;
};

// A JSON array of `items`, each JSON already.
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace crashreport
