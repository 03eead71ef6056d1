// Buffered byte streams on Windows. A stream's descriptor wraps a Win32
// file handle; every read, write, seek and flush goes to the handle itself.
#include "platform/stream.h"

#include <io.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "platform/failure.h"
#include "platform/stream_parts.h"
#include "platform/winfs.h"

namespace {

// The attributes a new file takes from its target, as Windows users expect
// of a replaced file.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD kMaxTransfer = 1u << 30;  // one ReadFile or WriteFile call at most

bool writeAll(HANDLE h, const unsigned char* data, size_t n) {
  while (n > 0) {
    DWORD chunk = n > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteFile(h, data, chunk, &done, nullptr) || done == 0) {
      recordFailure(static_cast<int>(GetLastError()));
      return false;
    }
    data += done;
    n -= done;
  }
  return true;
}

bool seekHandle(HANDLE h, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// Sets the attributes kept from the target once every byte is written; a
// read-only file takes no writes.
bool setAttributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
  info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) != 0;
}

}  // namespace

void streamsInit() {}

bool openRead(ReadStream* s, const char* name, unsigned char* buf, size_t cap) {
  resetRead(s);
  HANDLE h = openRegularFile(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  int fd = descriptorOf(h);
  if (fd < 0) return false;
  s->fd = fd;
  s->buf = buf;
  s->cap = cap;
  return true;
}

int64_t readFile(ReadStream* s, unsigned char* dst, size_t n) {
  DWORD want = n > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(handleOf(s->fd), dst, want, &got, nullptr)) {
    recordFailure(static_cast<int>(GetLastError()));
    return -1;
  }
  return got;
}

bool seekFile(ReadStream* s, int64_t offset) { return seekHandle(handleOf(s->fd), offset); }

int readByteAt(ReadStream* s, int64_t offset) {
  if (offset < 0 || s->fd < 0) return -1;
  // An overlapped position reads there without moving the stream's own
  // position (the file is not opened for overlapped I/O, so the read is
  // still synchronous), as pread does.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  unsigned char byte;
  DWORD got = 0;
  HANDLE h = handleOf(s->fd);
  LARGE_INTEGER zero = {}, here;
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return -1;
  bool ok = ReadFile(h, &byte, 1, &got, &at) && got == 1;
  // A synchronous handle moves its position with such a read: put it back.
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return ok ? byte : -1;
}

bool streamSize(ReadStream* s, int64_t* size) {
  LARGE_INTEGER n;
  if (s->fd < 0) return false;
  if (!GetFileSizeEx(handleOf(s->fd), &n)) {
    recordFailure(static_cast<int>(GetLastError()));
    return false;
  }
  *size = n.QuadPart;
  return true;
}

void closeRead(ReadStream* s) {
  if (s->fd >= 0) _close(s->fd);
  s->fd = -1;
}

bool createOutput(WriteStream* s, const char* name, const char* model,
                  unsigned char* buf, size_t cap) {
  resetWrite(s);
  std::wstring wide;
  if (!toWideName(name, &wide) || !removeFileNamed(wide)) return false;
  // CREATE_NEW fails on any existing name, a link or junction included, so
  // nothing is written through one.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    recordFailure(static_cast<int>(GetLastError()));
    return false;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    recordFailureText("not a file on a disk");
    CloseHandle(h);
    return false;
  }
  std::wstring modelWide;
  std::string modelName;
  if (findEntry(model, &modelWide, &modelName)) {
    DWORD attrs = GetFileAttributesW(modelWide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & kKeptAttributes) != 0) {
      s->finalMode = static_cast<int>(attrs & kKeptAttributes);
    }
  }
  int fd = descriptorOf(h);
  if (fd < 0) {
    DeleteFileW(wide.c_str());
    return false;
  }
  s->fd = fd;
  s->buf = buf;
  s->cap = cap;
  return true;
}

bool emitWrite(WriteStream* s, const unsigned char* data, size_t n) {
  if (s->failed || s->fd < 0) return false;
  if (s->tap != nullptr && n > 0) s->tap->passed(s->tap->context, data, n, s->written);
  if (n > 0 && !writeAll(handleOf(s->fd), data, n)) {
    s->failed = true;
    return false;
  }
  s->written += static_cast<int64_t>(n);
  return true;
}

bool closeWrite(WriteStream* s) {
  if (s->fd < 0) return false;
  HANDLE h = handleOf(s->fd);
  bool ok = flushWrite(s);
  if (ok && s->finalMode >= 0 && !setAttributes(h, static_cast<DWORD>(s->finalMode))) ok = false;
  if (ok && !FlushFileBuffers(h)) {
    recordFailure(static_cast<int>(GetLastError()));
    ok = false;
  }
  if (_close(s->fd) != 0) ok = false;
  s->fd = -1;
  return ok;
}

void abandonWrite(WriteStream* s) {
  if (s->fd >= 0) _close(s->fd);
  s->fd = -1;
}
