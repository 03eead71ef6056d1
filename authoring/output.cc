/*
 * Formats text for the terminal in the manner of printf. Reports go to standard output unchanged,
 * while diagnostics and the progress line pass through writeShown, which masks control bytes after
 * formatting, so bytes brought in by arguments are covered too.
 */
#include "authoring/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDeleteByte = 0x7F;

// Writes the formatted text to stderr with its control bytes as "?",
// between `before` and `after`, which stand as they are.
void writeShown(const char* before, const char* after, const char* format, va_list args) {
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  if (n < 0) return;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up stay, which keeps UTF-8 text whole. A newline in the text is masked as
    // well, so say hands over its own as `after`.
    if (c < kFirstPrintable || c == kDeleteByte) text[i] = '?';
  }
  fprintf(stderr, "%s%s%s", before, text, after);
  fflush(stderr);
  free(text);
}

}  // namespace

void printOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void flushReport() { fflush(stdout); }

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeShown("mkupgrade: ", "\n", format, args);
  va_end(args);
}

void sayLine(const char* line) { fprintf(stderr, "%s\n", line); }

void clearProgressLine(int width) {
  fprintf(stderr, "\r%*s\r", width, "");
  fflush(stderr);
}

void showProgressLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeShown("\r", "", format, args);
  va_end(args);
}
