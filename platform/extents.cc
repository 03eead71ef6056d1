#include "platform/extents.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.h"

namespace {

// The errors that mean the output itself cannot take more bytes; any other
// refusal of a way only says that the way does not serve these two files.
bool writeFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// The count of bytes cloned (n) or 0 when the file system refuses, -1 on a
// failed write.
int64_t cloneRun(int src, int64_t offset, int dst, int64_t at, int64_t n) {
  file_clone_range range{};
  range.src_fd = src;
  range.src_offset = static_cast<uint64_t>(offset);
  range.src_length = static_cast<uint64_t>(n);
  range.dest_offset = static_cast<uint64_t>(at);
  for (;;) {
    if (ioctl(dst, FICLONERANGE, &range) == 0) return n;
    if (errno == EINTR) continue;
    return writeFailure(errno) ? -1 : 0;
  }
}

}  // namespace

int64_t shareBlockSize(const WriteStream* out) {
  struct stat st;
  if (out->fd < 0 || fstat(out->fd, &st) != 0 || st.st_blksize <= 0) return 0;
  return static_cast<int64_t>(st.st_blksize);
}

int64_t shareRun(const ReadStream* in, int64_t offset, WriteStream* out, int64_t n,
                 ShareWay* way) {
  if (*way == ShareWay::kShareNone || n <= 0) return 0;
  if (!flushWrite(out)) return -1;
  const int64_t at = out->written;
  int64_t moved = cloneRun(in->fd, offset, out->fd, at, n);
  *way = moved == 0 ? ShareWay::kShareNone : ShareWay::kShareClone;
  if (moved < 0) {
    recordFailure(errno);
    out->failed = true;
    return -1;
  }
  if (moved > 0) {
    // A clone leaves the file offset that the stream's writes go to.
    if (lseek(out->fd, at + moved, SEEK_SET) < 0) {
      recordFailure(errno);
      out->failed = true;
      return -1;
    }
    out->written += moved;
    // Shared blocks hold no data waiting to be written.
    out->started = out->written;
  }
  return moved;
}
