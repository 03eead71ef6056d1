// The bug-fix list read as DOS text, one piece at a time. The text rules: a
// CR immediately followed by LF is dropped (CR LF is one LF), any other CR
// stays, and the first Ctrl-Z byte ends the text; nothing at or after it is
// read. A read error ends the text as its end does.
#pragma once

#include <cstddef>

#include "platform/stream.h"

constexpr size_t kTextBufferSize = 4096;

struct TextFile {
  ReadStream stream;
  bool ended = false;  // the end, a Ctrl-Z or a read error has been met
  unsigned char buf[kTextBufferSize];
};

// Opens a name (looked up the DOS way) for reading as text. Only a regular
// file opens; a directory, FIFO or device fails, and nothing blocks.
bool openText(TextFile* f, const char* name);

// Reads one piece into piece[0..cap): the text up to and including the next
// line end, but at most cap - 1 characters, then a NUL. Returns true with a
// piece; false, with piece emptied, at the end of the text and on a read
// error (the characters gathered for that piece are dropped). Once it has
// returned false it always does. A NUL byte of the text is stored like any
// other, so the piece's printable part ends there.
bool readPiece(TextFile* f, char* piece, size_t cap);

void closeText(TextFile* f);
