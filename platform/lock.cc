#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DirectoryLock lockCurrentDirectory() {
  // The descriptor stays open for the rest of the process: closing it
  // would drop the lock.
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirectoryLock::Unsupported;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return DirectoryLock::Taken;
    if (errno == EINTR) continue;
    bool busy = errno == EWOULDBLOCK;
    close(fd);
    return busy ? DirectoryLock::Busy : DirectoryLock::Unsupported;
  }
}
