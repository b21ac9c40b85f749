// The one escaping of the text output: what a dump or a debug file names reaches the terminal only
// as characters that show, so a name cannot move the cursor, recolour the screen or forge a line.
#pragma once

#include <string>
#include <string_view>

namespace crashreport {

// `text` with each byte of a control character (C0, DEL, C1) and each byte that is not part of
// well-formed UTF-8 written as `\xHH`, lower-case hex. A backslash that is followed by `x` is
// written `\x5c`, so `\x` followed by two hex digits always stands for one byte and every other
// backslash (those of Windows paths) shows as itself.
std::string Printable(std::string_view text);

}  // namespace crashreport
