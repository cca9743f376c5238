// What the user's locale says about the terminal, read without changing the
// program's own locale.
#pragma once

// Whether the character set of the locale the environment names (LC_ALL,
// LC_CTYPE, LANG) is UTF-8.
bool locale_uses_utf8();
