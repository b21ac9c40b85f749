// The one escaping of the text output.
#include "crashreport/output/printable.h"

#include "crashreport/output/utf8.h"

namespace crashreport {
namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Character character = Utf8At(text, at);
        if (character.length == 0) {
            AppendEscaped(out, static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (IsControl(character.point) ||
            (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'x')) {
            for (std::size_t n = 0; n < character.length; ++n) {
                AppendEscaped(out, static_cast<unsigned char>(text[at + n]));
            }
        } else {
            out.append(text, at, character.length);
        }
        at += character.length;
    }
    return out;
}

}  // namespace crashreport
