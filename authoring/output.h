// mkupgrade's one way to the terminal. Reports (the build's summary, the
// inspect listings, help and version) go to standard output; diagnostics
// and the progress line to standard error. Names come from the releases
// and may hold any byte: in diagnostics and the progress line control
// bytes are shown as "?", so that none reaches the terminal as a command.
#pragma once

// Formats like printf onto standard output.
void printOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Puts everything reported so far out, before a step that may print
// through another path or take long.
void flushReport();

// One diagnostic line on standard error: "mkupgrade: " and the text.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error as it stands, for the usage hint.
void sayLine(const char* line);

// Redraws the progress line: a carriage return, then the text, no line end.
void showProgressLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks the progress line's `width` columns and returns to its start.
void clearProgressLine(int width);
