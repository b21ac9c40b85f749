// The JSON writer that the report's and the groups' JSON share.
#include "crashreport/output/json_writer.h"

#include <cstdio>

namespace crashreport {

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& json) {
    text_ += (text_.empty() ? "" : ", ") + JsonString(key) + ": " + json;
    return *this;
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return "[" + text + "]";
}

}  // namespace crashreport
