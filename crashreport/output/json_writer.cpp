// The JSON writer that the report's and the groups' JSON share.
#include "crashreport/output/json_writer.h"

#include "crashreport/output/utf8.h"

#include <cstdio>

namespace crashreport {

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Character character = Utf8At(text, at);
        if (character.length == 0) {
            quoted += "\xEF\xBF\xBD";  // U+FFFD
            ++at;
            continue;
        }
        if (text[at] == '"' || text[at] == '\\') {
            quoted += '\\';
            quoted += text[at];
        } else if (IsControl(character.point)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          static_cast<unsigned>(character.point));
            quoted += escaped;
        } else {
            quoted.append(text, at, character.length);
        }
        at += character.length;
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
