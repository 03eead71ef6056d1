// Which unchanged runs of the old file reach a new file shared with it
// (platform/extents.h) instead of through the buffers: long runs whose old
// and new offsets lie alike within a block, from a block edge on. Decides
// only, and prints nothing.
#pragma once

#include <cstdint>

#include "platform/extents.h"
#include "platform/stream.h"

// Shorter runs would cost more in calls, and in extents of the output,
// than they save.
constexpr int64_t kMinSharedRun = 64 * 1024;

// One output's way of sharing: a refusal holds for the rest of the output.
struct Sharing {
  ShareWay way = ShareWay::kShareUntried;
  int64_t block = 0;  // what a shared run is aligned to, once asked
};

// How many of the next `count` unchanged bytes, read from old offset `from`
// and written at new offset `to` of `out`, go through the buffers before a
// shared run can start: all of them when no run can start in them, else
// those up to the next block edge (none on one).
int64_t bufferedLead(Sharing* s, const WriteStream* out, int64_t from, int64_t to, int64_t count);

// The whole blocks of `count` bytes, from a block edge on: what a shared
// run takes.
inline int64_t sharedLength(const Sharing* s, int64_t count) { return count / s->block * s->block; }
