#include "platform/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/descriptor.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stream_parts.h"

namespace {

// The disk write of a new file is started every this many bytes, so that it
// runs while the rest is still being made and the fsync at the end has
// little left to wait for.
constexpr int64_t kWriteBehind = 8 * 1024 * 1024;

}  // namespace

void streamsInit() { signal(SIGXFSZ, SIG_IGN); }

bool openRead(ReadStream* s, const char* name, unsigned char* buf, size_t cap) {
  resetRead(s);
  int fd = openRegularFile(name);
  if (fd < 0) return false;
  s->fd = fd;
  s->buf = buf;
  s->cap = cap;
  return true;
}

int64_t readFile(ReadStream* s, unsigned char* dst, size_t n) {
  return readRetrying(s->fd, dst, n);
}

bool seekFile(ReadStream* s, int64_t offset) { return lseek(s->fd, offset, SEEK_SET) >= 0; }

int readByteAt(ReadStream* s, int64_t offset) {
  if (offset < 0 || s->fd < 0) return -1;
  unsigned char byte;
  for (;;) {
    ssize_t got = ::pread(s->fd, &byte, 1, static_cast<off_t>(offset));
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool streamSize(ReadStream* s, int64_t* size) {
  struct stat st;
  if (s->fd < 0) return false;
  if (fstat(s->fd, &st) != 0) {
    recordFailure(errno);
    return false;
  }
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

void closeRead(ReadStream* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

bool createOutput(WriteStream* s, const char* name, const char* model,
                  unsigned char* buf, size_t cap) {
  resetWrite(s);
  int inTheWay = removeIfNotDirectory(name);
  int fd = createExclusive(name, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // "File exists" would hide why the old file could not be removed.
    recordFailure(errno == EEXIST && inTheWay != 0 ? inTheWay : errno);
    return false;
  }

  std::string modelPath;
  struct stat target;
  if (lookupName(model, &modelPath) && stat(modelPath.c_str(), &target) == 0) {
    mode_t bits = target.st_mode & kPermissionBits;
    bool ownerGiven = target.st_uid == geteuid();
    bool groupGiven = target.st_gid == getegid();
    if (geteuid() == 0) {
      ownerGiven = groupGiven = fchown(fd, target.st_uid, target.st_gid) == 0;
    } else if (ownerGiven && !groupGiven) {
      // The owner may hand the file to any group it belongs to.
      groupGiven = fchown(fd, static_cast<uid_t>(-1), target.st_gid) == 0;
    }
    // A set-ID bit on a file of another owner or group than the target's
    // would grant that owner's or group's rights: leave it off.
    if (!ownerGiven) bits &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    if (!groupGiven) bits &= static_cast<mode_t>(~S_ISGID);
    fchmod(fd, bits);
    // A write by a process without CAP_FSETID clears set-ID bits, so they
    // are set again after the last write.
    if (bits & (S_ISUID | S_ISGID)) s->finalMode = static_cast<int>(bits);
  }
  s->fd = fd;
  s->buf = buf;
  s->cap = cap;
  return true;
}

bool emitWrite(WriteStream* s, const unsigned char* data, size_t n) {
  if (s->failed || s->fd < 0) return false;
  if (s->tap != nullptr && n > 0) s->tap->passed(s->tap->context, data, n, s->written);
  errno = ENOSPC;  // what a write that takes nothing means
  if (n > 0 && !writeAll(s->fd, data, n)) {
    recordFailure(errno);
    s->failed = true;
    return false;
  }
  s->written += static_cast<int64_t>(n);
  if (s->written - s->started >= kWriteBehind) {
    // Only a hint: its result is not needed, since the fsync decides.
    sync_file_range(s->fd, s->started, s->written - s->started, SYNC_FILE_RANGE_WRITE);
    s->started = s->written;
  }
  return true;
}

bool closeWrite(WriteStream* s) {
  if (s->fd < 0) return false;
  bool ok = flushWrite(s);
  if (ok && s->finalMode >= 0) fchmod(s->fd, static_cast<mode_t>(s->finalMode));
  if (ok && fsync(s->fd) != 0) {
    recordFailure(errno);
    ok = false;
  }
  if (close(s->fd) != 0 && ok) {
    recordFailure(errno);
    ok = false;
  }
  s->fd = -1;
  return ok;
}

void abandonWrite(WriteStream* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

bool createNewFile(WriteStream* s, const std::string& path, uint32_t mode,
                   StreamBuffer buffer, std::string* error) {
  resetWrite(s);
  if (buffer.data == nullptr) {
    *error = strerror(ENOMEM);
    return false;
  }
  int fd = createExclusive(path.c_str(), S_IRUSR | S_IWUSR);
  if (fd < 0) {
    *error = lastSystemError();
    return false;
  }
  if (fchmod(fd, static_cast<mode_t>(mode & kPermissionBits)) != 0) {
    *error = lastSystemError();
    close(fd);
    unlink(path.c_str());
    return false;
  }
  s->fd = fd;
  s->buf = buffer.data;
  s->cap = buffer.size;
  s->owned = std::move(buffer);
  return true;
}

bool closeNewFile(WriteStream* s) {
  if (s->fd < 0) return false;
  bool ok = flushWrite(s);
  if (close(s->fd) != 0) ok = false;
  s->fd = -1;
  return ok;
}
