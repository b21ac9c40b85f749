// The JSON writer that the report's and the groups' JSON share: strings, objects and arrays, each
// written whole as text.
#pragma once

#include <string>
#include <vector>

namespace crashreport {

// A JSON string: quotes, backslashes and control characters escaped; bytes of 0x80 and above pass
// as they are (the dump's names are UTF-8 already).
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
