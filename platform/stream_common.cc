// The parts of the streams that are the same on every system: their
// buffers, the buffered reads, seeks and writes over the system's own
// read, seek and write, and the records' life.
#include <string.h>

#include <new>
#include <utility>

#include "platform/stream.h"
#include "platform/stream_parts.h"

namespace {

// The allocation and both places that free it must name this same alignment; freeing with another
// is undefined.
constexpr size_t kBufferAlignment = 4096;

// The count of bytes the refill about to be made reads, at most `most`;
// it takes up a limit set by limitNextFill.
size_t refillSize(ReadStream* s, size_t most) {
  // With a limit of 512 and `most` at 65536, this refill reads 512 bytes and the next one 65536. A
  // limit at or above `most` changes nothing but is still used up.
  size_t n = s->nextFill > 0 && s->nextFill < most ? s->nextFill : most;
  s->nextFill = 0;
  return n;
}

}  // namespace

void resetRead(ReadStream* s) {
  closeRead(s);
  s->buf = nullptr;
  s->cap = s->pos = s->len = 0;
  s->bufStart = 0;
  s->failed = false;
  s->nextFill = 0;
  s->tap = nullptr;
  s->owned = StreamBuffer();
}

void resetWrite(WriteStream* s) {
  // Unflushed bytes are dropped here. On Linux this also joins the flush thread, which still uses
  // the descriptor, before the fields are cleared.
  abandonWrite(s);
  s->buf = nullptr;
  s->cap = s->len = 0;
  s->failed = false;
  s->written = s->started = 0;
  s->finalMode = -1;
  s->flushBehind = false;
  s->flushAsked = 0;
  s->tap = nullptr;
  s->owned = StreamBuffer();
}

StreamBuffer::StreamBuffer(size_t bytes)
    : data(static_cast<unsigned char*>(
          operator new[](bytes, std::align_val_t{kBufferAlignment}, std::nothrow))),
      size(data != nullptr ? bytes : 0) {}

StreamBuffer::StreamBuffer(StreamBuffer&& other) noexcept : data(other.data), size(other.size) {
  other.data = nullptr;
  other.size = 0;
}

StreamBuffer& StreamBuffer::operator=(StreamBuffer&& other) noexcept {
  // Without this test, a self-move would free the memory and then keep a pointer to it.
  if (this != &other) {
    if (data != nullptr) operator delete[](data, std::align_val_t{kBufferAlignment});
    data = other.data;
    size = other.size;
    other.data = nullptr;
    other.size = 0;
  }
  return *this;
}

StreamBuffer::~StreamBuffer() {
  if (data != nullptr) operator delete[](data, std::align_val_t{kBufferAlignment});
  data = nullptr;
}

ReadStream::~ReadStream() { closeRead(this); }

WriteStream::~WriteStream() { abandonWrite(this); }

bool openRead(ReadStream* s, const char* name, StreamBuffer buffer) {
  if (!openRead(s, name, buffer.data, buffer.size)) return false;
  // The buffer moves in only after the open, whose reset empties `owned`. Moving keeps the
  // address, so `buf` stays valid; after a failed open the parameter frees the memory.
  s->owned = std::move(buffer);
  return true;
}

size_t fillRead(ReadStream* s) {
  if (s->pos < s->len) return s->len - s->pos;
  if (s->fd < 0 || s->failed) return 0;
  // Steps over the run just used up: start 4096 with 4096 bytes held becomes 8192. After a seek
  // `len` is 0, so the new offset stands.
  s->bufStart += static_cast<int64_t>(s->len);
  s->pos = 0;
  s->len = 0;
  if (s->tap != nullptr) s->buf = s->tap->reuse(s->tap->context, s->buf);
  int64_t got = readFile(s, s->buf, refillSize(s, s->cap));
  if (got < 0) {
    s->failed = true;
    return 0;
  }
  s->len = static_cast<size_t>(got);
  if (s->tap != nullptr && got > 0) s->tap->passed(s->tap->context, s->buf, s->len, s->bufStart);
  return s->len;
}

bool seekTo(ReadStream* s, int64_t offset) {
  if (offset < 0 || s->fd < 0) return false;
  // With start 4096 and 4096 bytes held, offsets 4096 to 8191 only move `pos`, backward too; 8192
  // needs a real seek.
  if (offset >= s->bufStart && offset < s->bufStart + static_cast<int64_t>(s->len)) {
    s->pos = static_cast<size_t>(offset - s->bufStart);
    return true;
  }
  if (!seekFile(s, offset)) return false;
  s->bufStart = offset;
  s->pos = 0;
  s->len = 0;
  return true;
}

size_t readBlock(ReadStream* s, void* dst, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(dst);
  size_t done = 0;
  while (done < n) {
    size_t avail = fillRead(s);
    if (avail == 0) break;
    size_t take = avail < n - done ? avail : n - done;
    memcpy(out + done, s->buf + s->pos, take);
    s->pos += take;
    done += take;
  }
  return done;
}

bool createOutput(WriteStream* s, const char* name, const char* model, StreamBuffer buffer) {
  if (!createOutput(s, name, model, buffer.data, buffer.size)) return false;
  s->owned = std::move(buffer);
  return true;
}

bool writeBlock(WriteStream* s, const void* src, size_t n) {
  const unsigned char* in = static_cast<const unsigned char*>(src);
  while (n > 0) {
    // Flushes only when more bytes must go in: with 8 bytes of capacity, 6 held and 5 to write, it
    // copies 2, flushes, then copies 3.
    if (s->len == s->cap && !flushWrite(s)) return false;
    size_t room = s->cap - s->len;
    size_t take = room < n ? room : n;
    memcpy(s->buf + s->len, in, take);
    s->len += take;
    in += take;
    n -= take;
  }
  return !s->failed;
}

bool flushWrite(WriteStream* s) {
  // On failure `len` is kept, so a full buffer stays full and later writes fail here instead of
  // running past its end.
  if (!emitWrite(s, s->buf, s->len)) return false;
  if (s->tap != nullptr && s->len > 0) s->buf = s->tap->reuse(s->tap->context, s->buf);
  s->len = 0;
  return true;
}

bool writeThrough(WriteStream* s, const void* src, size_t n) {
  // Buffered bytes go first to keep the file in order.
  if (s->len > 0 && !flushWrite(s)) return false;
  return emitWrite(s, static_cast<const unsigned char*>(src), n);
}
