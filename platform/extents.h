// Moving a run of one file's bytes into a write stream without passing them
// through the program: the output shares the file's blocks where its file
// system can clone them, else the caller moves them through its buffers.
// The way is found once per output by trying. A copy in the kernel
// (copy_file_range) is not tried: the caller reads the bytes for its
// checksum anyway, and on ext4 the copy then took longer than a write.
#pragma once

#include <cstdint>

#include "platform/stream.h"

// How a shareRun moves bytes; a fresh output starts at kShareUntried, and a
// refused clone leaves the output at kShareNone for good.
enum class ShareWay { kShareUntried, kShareClone, kShareNone };

// The size a cloned run must be a multiple of and start at; 0 when the
// output's file system says nothing about it.
int64_t shareBlockSize(const WriteStream* out);

// Appends the n bytes of `in`'s file at `offset` to `out`, after what it
// holds (its buffer is flushed first), without reading them; `offset` and
// `out`'s size must be multiples of shareBlockSize for a clone. Returns the
// count of bytes moved, possibly fewer than n, 0 when no way serves here
// (*way is then kShareNone), or -1 when a write failed (the reason is
// recorded, the stream fails from now on, as after a failed write).
int64_t shareRun(const ReadStream* in, int64_t offset, WriteStream* out, int64_t n,
                 ShareWay* way);
