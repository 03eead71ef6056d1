// The locale's character set, as set from the environment at start:
// whether it is UTF-8, and text in it decoded to code points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sets the locale from the environment (LC_ALL, LC_CTYPE, LANG) and decides
// whether its character set is UTF-8. When the C library cannot load the
// locale, the character set is the one that LC_ALL, LC_CTYPE or LANG (the
// first one set) names. consoleInit calls it.
void setLocaleFromEnvironment();

// What setLocaleFromEnvironment decided; false before it ran.
bool localeIsUtf8();

// Decodes text in the locale's character set into code points. False with
// *badOffset set to the byte offset of the first byte that is not a
// character of that set.
bool decodeLocaleText(const std::string& bytes, std::vector<uint32_t>* codePoints,
                      size_t* badOffset);
