/*
 * Wraps the POSIX descriptor calls for files found by name or by exact path, with results told
 * through return values. Opening by name and reading also record why they failed; creating and
 * writing record nothing.
 */
#include "platform/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/failure.h"
#include "platform/files.h"

namespace {

constexpr char kNotRegular[] = "not a regular file";

}  // namespace

int openRegularFile(const char* name) {
  std::string path;
  if (!lookupName(name, &path)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    recordFailure(errno);
    return -1;
  }
  struct stat st;
  // Asked of the open descriptor, not the path, so the file checked is the one returned even if
  // the name changes hands meanwhile.
  if (fstat(fd, &st) != 0) {
    // Recorded before close, which may change errno.
    recordFailure(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      recordFailure(EISDIR);
    } else {
      recordFailureText(kNotRegular);
    }
    close(fd);
    return -1;
  }
  return fd;
}

int createExclusive(const char* path, mode_t mode) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

int removeIfNotDirectory(const char* path) {
  struct stat st;
  // lstat sees a link itself, so a link to a directory is unlinked and not refused with EISDIR.
  if (lstat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return unlink(path) == 0 ? 0 : errno;
}

int openDirectory(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

ssize_t readRetrying(int fd, void* dst, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, dst, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) recordFailure(errno);
    return got;
  }
}

bool writeAll(int fd, const void* src, size_t n) {
  const unsigned char* data = static_cast<const unsigned char*>(src);
  // A short write is carried on: if 4 of 10 bytes are taken, the next call offers the other 6.
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    data += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}
