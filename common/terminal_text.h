// Song texts (titles, lyrics, file names from archives) come from files and
// may hold control characters or escape sequences; before they reach a
// terminal they pass through here.
#pragma once

#include <string>
#include <string_view>

// Control characters (below 0x20, and DEL) become '.', except that tab
// becomes a space.  In a text that is well-formed UTF-8 the C1 controls
// (U+0080..U+009F) become '.' too and every other character is kept.  In
// any other text bytes from 0x80 up are kept, as parts of multibyte
// characters, except 0x9B, which a terminal may take for CSI.
std::string terminal_safe(std::string_view text);

// A name from a file, an archive or a song for a message: control
// characters (below 0x20, DEL, a 0x9B that is not inside a multibyte
// character) written as "\xHH", so that neither an escape sequence nor a
// line break of the name reaches the terminal.
std::string escaped_name(std::string_view name);
