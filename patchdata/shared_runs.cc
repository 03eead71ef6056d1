#include "patchdata/shared_runs.h"

int64_t bufferedLead(Sharing* s, const WriteStream* out, int64_t from, int64_t to, int64_t count) {
  if (s->way == ShareWay::kShareNone || count < kMinSharedRun) return count;
  if (s->block == 0) {
    s->block = shareBlockSize(out);
    if (s->block <= 0) s->way = ShareWay::kShareNone;
  }
  if (s->way == ShareWay::kShareNone) return count;
  // A clone takes blocks at the same place within a block in both files.
  if (from % s->block != to % s->block) return count;
  int64_t lead = (s->block - from % s->block) % s->block;
  return count - lead >= kMinSharedRun ? lead : count;
}
