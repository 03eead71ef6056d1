// Runs of bytes on Windows go through the caller's buffers: NTFS clones no
// blocks (block cloning is ReFS's alone), and a copy in the kernel would
// write them just as the program does.
#include "platform/extents.h"

int64_t shareBlockSize(const WriteStream*) { return 0; }

int64_t shareRun(const ReadStream*, int64_t, WriteStream*, int64_t, ShareWay* way) {
  *way = ShareWay::kShareNone;
  return 0;
}
