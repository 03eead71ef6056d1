// Text from the command line and the bug-fix list, converted from the
// locale's character set to the code page 437 bytes the upgrade prints.
#pragma once

#include <string>

// Converts a one-line text (product name, version, patch number). False
// with *error saying which character (counted from 1) cannot be held, or
// which byte is not text of the locale; control characters are refused,
// since they would garble the upgrade's screen.
bool convertLine(const std::string& localeText, std::string* cp437, size_t* characters,
                 std::string* error);

// Converts the bug-fix list: LF line ends become CR LF (a CR LF pair stays
// as it is), and a byte order mark at the start is dropped. False with *error giving the line and column of the first
// character that code page 437 lacks, or of the first byte that is not
// text of the locale.
bool convertDocument(const std::string& localeText, std::string* cp437, std::string* error);
