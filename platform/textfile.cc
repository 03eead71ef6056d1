#include "platform/textfile.h"

namespace {

constexpr int kCtrlZ = 26;
constexpr int kCr = '\r';
constexpr int kLf = '\n';
constexpr int kEnd = -1;    // the end of the text (Ctrl-Z or the file's end)
constexpr int kError = -2;  // a read error

// The next byte of the file, kEnd at its end, kError on a read error.
int nextByte(ReadStream* s) {
  int c = readByte(s);
  if (c >= 0) return c;
  return s->failed ? kError : kEnd;
}

// The next character of the text after the CR LF and Ctrl-Z rules. A CR
// needs one byte of look-ahead; the byte stays in the stream's buffer.
int nextChar(TextFile* f) {
  int c = nextByte(&f->stream);
  if (c == kCtrlZ) return kEnd;
  if (c != kCr) return c;
  if (f->stream.pos == f->stream.len && fillRead(&f->stream) == 0) {
    return f->stream.failed ? kError : kCr;  // a CR as the file's last byte stays
  }
  if (f->stream.buf[f->stream.pos] == kLf) {
    ++f->stream.pos;
    return kLf;
  }
  return kCr;
}

}  // namespace

bool openText(TextFile* f, const char* name) {
  f->ended = false;
  return openRead(&f->stream, name, f->buf, sizeof f->buf);
}

bool readPiece(TextFile* f, char* piece, size_t cap) {
  if (f->ended || cap == 0) return false;
  size_t n = 0;
  while (n + 1 < cap) {
    int c = nextChar(f);
    if (c == kError) {
      f->ended = true;
      n = 0;  // a failed read drops what was gathered
      break;
    }
    if (c == kEnd) {
      f->ended = true;
      break;
    }
    piece[n++] = static_cast<char>(c);
    if (c == kLf) break;
  }
  piece[n] = '\0';
  return n > 0;
}

void closeText(TextFile* f) { closeRead(&f->stream); }
