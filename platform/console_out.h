// The one place where each system's console writer puts its bytes; the
// portable console_print.cc formats for it. Nothing outside platform/
// includes this.
#pragma once

#include <cstddef>

enum class ConsoleOut { Output, Error };

// Writes n bytes of code page 437 text to standard output or standard
// error, as this system shows them; a failed write is ignored.
void writeConsoleText(ConsoleOut to, const char* bytes, size_t n);
