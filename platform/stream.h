// Buffered byte streams without any translation. Each stream works through
// one buffer, its caller's or its own (a StreamBuffer); the hot calls (readByte, writeByte) touch
// only that buffer and make a system call only when it is empty or full.
// Code that moves long runs works on the buffered bytes themselves
// (readSpan, writeSpan) and fails exactly where the byte calls would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Work done beside a stream on the bytes it moves (hashing them on another
// thread): `passed` sees every run of bytes read into the buffer or handed
// to the file, with the file offset of its first byte, and `reuse` is called before the buffer is
// written into again and returns the buffer to go on with (of the same
// capacity; the same one once whatever looked at it is done). A write
// stream with a tap is written only forward; a read stream with one may
// seek (and then hands on runs at offsets before or past the end of the
// runs before), but readByteAt passes it by.
struct StreamTap {
  void* context = nullptr;
  void (*passed)(void* context, const unsigned char* data, size_t n, int64_t offset) = nullptr;
  unsigned char* (*reuse)(void* context, unsigned char* buf) = nullptr;
};

// A stream buffer on a page boundary: the kernel copies file data into and
// out of it much faster than into one that starts a little past one. Freed
// with the record; data is null when the memory could not be had.
struct StreamBuffer {
  unsigned char* data = nullptr;
  size_t size = 0;
  StreamBuffer() = default;
  explicit StreamBuffer(size_t bytes);
  StreamBuffer(StreamBuffer&& other) noexcept;
  StreamBuffer& operator=(StreamBuffer&& other) noexcept;
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  ~StreamBuffer();
};

// A stream closes its file when it goes out of scope, and frees the buffer
// it was given to own. A write stream that is not closed explicitly is
// abandoned (closed without a flush); only closeWrite and closeNewFile
// report whether the last bytes reached the file.
struct ReadStream {
  int fd = -1;
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t pos = 0;         // next unread byte in buf
  size_t len = 0;         // bytes held in buf
  int64_t bufStart = 0;   // file offset of buf[0]
  bool failed = false;    // a read error happened
  size_t nextFill = 0;    // at most this many bytes in the next refill, when not 0
  StreamTap* tap = nullptr;
  StreamBuffer owned;     // the buffer, when the stream owns it

  ReadStream() = default;
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;
  ~ReadStream();
};

// The thread that flushes a long new file to the disk while it is still
// being written (Linux only; see platform/stream.cc).
struct BackgroundFlush;

struct WriteStream {
  int fd = -1;
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;         // bytes waiting in buf
  bool failed = false;    // a write has failed; every later one fails too
  int64_t written = 0;    // bytes handed to the file so far
  int64_t started = 0;    // bytes whose write-back to the disk has been started
  int finalMode = -1;     // permission bits to set again once written, or -1
  bool flushBehind = false;          // flushed on the way (files closed by closeWrite)
  int64_t flushAsked = 0;            // bytes written when the last flush was asked for
  BackgroundFlush* flusher = nullptr;
  StreamTap* tap = nullptr;
  StreamBuffer owned;     // the buffer, when the stream owns it

  WriteStream() = default;
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;
  ~WriteStream();
};

// Makes a file-size limit (RLIMIT_FSIZE) fail writes as a full disk does,
// instead of ending the process with SIGXFSZ and leaving a partial file.
// Call once at start.
void streamsInit();

// Opens a name (looked up the DOS way) for reading through buf. Only a
// regular file opens; a directory, FIFO or device fails, and nothing blocks.
bool openRead(ReadStream* s, const char* name, unsigned char* buf, size_t cap);

// The same through a buffer the stream owns from now on. The open is tried
// even when the buffer's memory could not be had (see hasBuffer), so that a
// caller can report the failed open first.
bool openRead(ReadStream* s, const char* name, StreamBuffer buffer);
inline bool hasBuffer(const ReadStream* s) { return s->buf != nullptr; }

// Refills the buffer when it is empty. Returns the count of buffered bytes
// now available at buf + pos; 0 at the end of the file or on an error.
size_t fillRead(ReadStream* s);

// The next byte, or -1 at the end of the file or on an error.
inline int readByte(ReadStream* s) {
  if (s->pos < s->len) return s->buf[s->pos++];
  if (fillRead(s) == 0) return -1;
  return s->buf[s->pos++];
}

// Fast paths over the buffer itself: the bytes that fillRead reported start
// at readSpan, and consumeRead(n) takes n of them (n at most that count).
inline const unsigned char* readSpan(const ReadStream* s) { return s->buf + s->pos; }
inline void consumeRead(ReadStream* s, size_t n) { s->pos += n; }
// The count of bytes buffered now; never reads.
inline size_t bufferedRead(const ReadStream* s) { return s->len - s->pos; }
// The file offset of the next unread byte.
inline int64_t readOffset(const ReadStream* s) {
  return s->bufStart + static_cast<int64_t>(s->pos);
}
// True once a read has failed (the end of the file is no failure).
inline bool readFailed(const ReadStream* s) { return s->failed; }

// Reads up to n bytes into dst; returns the count read (short at the end).
size_t readBlock(ReadStream* s, void* dst, size_t n);

// Moves to an absolute offset, also past the end (reads there give -1).
bool seekTo(ReadStream* s, int64_t offset);

// Makes the next refill read at most n bytes (n > 0): after a jump, when
// few bytes there are wanted; the refills after it fill the buffer.
inline void limitNextFill(ReadStream* s, size_t n) { s->nextFill = n; }

// One byte at an absolute offset, read straight from the file without
// touching the buffer or the stream's position; -1 past the end or on an
// error.
int readByteAt(ReadStream* s, int64_t offset);

// The file's size in bytes (64 bits). False on failure.
bool streamSize(ReadStream* s, int64_t* size);

void closeRead(ReadStream* s);

// Creates a new file for writing through buf: an existing file or symbolic
// link of exactly that name is removed first, and the new file is never
// written through a link. It gets the permission bits of `model` (looked up
// the DOS way) exactly, and, when the process may, its owner and group (as
// root both; as the target's owner, its group when the owner belongs to it);
// if the owner cannot be given, set-user-ID and set-group-ID are left off,
// and if only the group cannot, set-group-ID.
bool createOutput(WriteStream* s, const char* name, const char* model,
                  unsigned char* buf, size_t cap);
// The same through a buffer the stream owns; the file is created even when
// the buffer's memory could not be had (see hasBuffer).
bool createOutput(WriteStream* s, const char* name, const char* model, StreamBuffer buffer);
inline bool hasBuffer(const WriteStream* s) { return s->buf != nullptr; }

// Writes the buffered bytes out. False once any write has failed.
bool flushWrite(WriteStream* s);

inline bool writeByte(WriteStream* s, unsigned char byte) {
  if (s->len == s->cap && !flushWrite(s)) return false;
  s->buf[s->len++] = byte;
  return true;
}

// Fast paths for writing into the buffer itself: reserveWrite flushes a full
// buffer and returns the count of free bytes at writeSpan (0 when the flush
// failed: the same failure a writeByte would have met); commitWrite(n) adds
// n bytes written there.
inline size_t reserveWrite(WriteStream* s) {
  if (s->len == s->cap && !flushWrite(s)) return 0;
  return s->cap - s->len;
}
inline unsigned char* writeSpan(WriteStream* s) { return s->buf + s->len; }
inline bool writeBufferEmpty(const WriteStream* s) { return s->len == 0; }
// The file offset the next byte written goes to.
inline int64_t writeOffset(const WriteStream* s) {
  return s->written + static_cast<int64_t>(s->len);
}
// True once a write has failed.
inline bool writeFailed(const WriteStream* s) { return s->failed; }
inline void commitWrite(WriteStream* s, size_t n) { s->len += n; }

// Writes n bytes straight from src, after what the buffer holds, without
// copying them into the buffer; for long runs. False when a write failed.
bool writeThrough(WriteStream* s, const void* src, size_t n);

// Writes n bytes; false when a write failed.
bool writeBlock(WriteStream* s, const void* src, size_t n);

// Flushes, fsyncs and closes. False when any write, the flush or the fsync
// failed, or a flush made on the way failed; the file is closed in every
// case.
bool closeWrite(WriteStream* s);

// Closes without flushing or syncing, for a file about to be deleted; what
// the destructor does with a stream still open.
void abandonWrite(WriteStream* s);

// Creates a new file for writing through a buffer it owns; fails when the
// path exists or the buffer has no memory. The file gets exactly the
// permission bits `mode`. False with *error set.
bool createNewFile(WriteStream* s, const std::string& path, uint32_t mode,
                   StreamBuffer buffer, std::string* error);

// Flushes and closes a file made by createNewFile, without waiting for the
// disk (see syncFileSystemOf in paths.h). False when a write or the close
// failed; the file is closed in every case.
bool closeNewFile(WriteStream* s);
