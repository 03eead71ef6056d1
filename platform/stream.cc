#include "platform/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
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

// A disk that keeps what it is given in a cache of its own (a drive's write
// cache, a virtual machine's host) writes it out only when it is told to
// flush, so started write-back alone still leaves the whole file for the
// fsync at the end. A file closed by closeWrite is therefore flushed every
// this many bytes by a thread of its own while the rest is being made; a
// shorter file never starts that thread.
constexpr int64_t kFlushBehind = 64 * 1024 * 1024;

}  // namespace

struct BackgroundFlush {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  int fd = -1;
  bool asked = false;     // a flush is wanted
  bool stopping = false;
  int error = 0;          // errno of the first flush that failed
};

namespace {

void runFlusher(BackgroundFlush* f) {
  std::unique_lock<std::mutex> lock(f->mutex);
  for (;;) {
    f->wake.wait(lock, [f] { return f->asked || f->stopping; });
    // A flush asked for is made even when the close is already waiting:
    // its fsync then has that much less to do, and every flush asked for
    // reports its failure.
    if (!f->asked) return;
    f->asked = false;
    lock.unlock();
    int failed = fdatasync(f->fd) != 0 ? errno : 0;
    lock.lock();
    if (failed != 0 && f->error == 0) f->error = failed;
  }
}

// Asks for a flush of what has been written, starting the thread the first
// time. A thread, or its record, that cannot be had leaves everything to the fsync.
void askForFlush(WriteStream* s) {
  s->flushAsked = s->written;
  if (s->flusher == nullptr) {
    auto* f = new (std::nothrow) BackgroundFlush;
    if (f == nullptr) {
      s->flushBehind = false;
      return;
    }
    f->fd = s->fd;
    try {
      f->thread = std::thread(runFlusher, f);
    } catch (const std::system_error&) {
      delete f;
      s->flushBehind = false;
      return;
    }
    s->flusher = f;
  }
  {
    std::lock_guard<std::mutex> lock(s->flusher->mutex);
    s->flusher->asked = true;
  }
  s->flusher->wake.notify_one();
}

// Waits for the flush under way and, unless the file is being abandoned,
// for one still asked for, then ends the thread; the errno of a flush that
// failed, or 0. A failed write-back is reported to the flush that met it,
// not to a later fsync, so it must not be lost here.
int stopFlusher(WriteStream* s, bool abandoning) {
  BackgroundFlush* f = s->flusher;
  if (f == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    f->stopping = true;
    if (abandoning) f->asked = false;
  }
  f->wake.notify_one();
  f->thread.join();
  int error = f->error;
  delete f;
  s->flusher = nullptr;
  return error;
}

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
  s->flushBehind = true;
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
  if (s->flushBehind && s->written - s->flushAsked >= kFlushBehind) askForFlush(s);
  return true;
}

bool closeWrite(WriteStream* s) {
  if (s->fd < 0) return false;
  bool ok = flushWrite(s);
  if (int flushError = stopFlusher(s, false); flushError != 0 && ok) {
    recordFailure(flushError);
    ok = false;
  }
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
  stopFlusher(s, true);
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
