#include "patchdata/delta.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "messages/messages.h"
#include "patchdata/format.h"
#include "platform/console.h"

// The frames lie one after the other in the patch data file but are
// read side by side, each through a stream of its own on the file and a
// decoder whose window is capped, so memory stays the same for any size of
// old and new file: the old file is only read, a buffer at a time, where the
// steps point.

namespace {

// Each frame's compressed input and its decoded output go through buffers
// of this size; zstd's own block size, so a decoder call fills one whole.
constexpr size_t kFrameBufferSize = 128 * 1024;
constexpr int kFrames = kDeltaFrames;
constexpr int kVarintBits = 7;
constexpr unsigned char kVarintMore = 0x80;

enum class Failure {
  kNone,
  kPatchEnded,
  kDamaged,
  kTargetEnded,
  kWriteFailed,
  kNoMemory,
  kCheckFailed
};

// One frame being decoded: the compressed bytes it may still take from its
// stream, and the decoded bytes waiting in `out`.
struct Frame {
  ReadStream* in = nullptr;
  int64_t left = 0;
  ZSTD_DStream* z = nullptr;
  unsigned char* out = nullptr;
  size_t pos = 0;
  size_t len = 0;
  bool ended = false;  // the frame is complete and all of it decoded
};

struct Decoder {
  DeltaJob* job = nullptr;
  unsigned char* checkBuffer = nullptr;  // the output buffer when checking
  Frame frames[kFrames];
  ReadStream streams[kFrames - 1];  // the later frames' own streams
  unsigned char* buffers[2 * kFrames] = {};
  Failure failure = Failure::kNone;

  ~Decoder() {
    for (Frame& f : frames) ZSTD_freeDStream(f.z);
    for (ReadStream& s : streams) closeRead(&s);
    for (unsigned char* b : buffers) operator delete[](b, std::nothrow);
    operator delete[](checkBuffer, std::nothrow);
  }
  // Room for the next output bytes, at span(); 0 when a write failed.
  size_t reserve() {
    return job->output != nullptr ? reserveWrite(job->output) : kFrameBufferSize;
  }
  unsigned char* span() {
    return job->output != nullptr ? writeSpan(job->output) : checkBuffer;
  }
  bool commit(size_t n) {
    if (job->output != nullptr) {
      commitWrite(job->output, n);
    } else if (!job->check(checkBuffer, n)) {
      return fail(Failure::kCheckFailed);
    }
    job->advance(static_cast<int64_t>(n));
    return true;
  }
  bool fail(Failure f) {
    if (failure == Failure::kNone) failure = f;
    return false;
  }
};

// Decoded bytes of the frame available at f->out + f->pos; 0 once the frame
// has ended (or on a failure, which is then recorded).
size_t fill(Decoder* d, Frame* f) {
  if (f->pos < f->len) return f->len - f->pos;
  f->pos = f->len = 0;
  while (!f->ended) {
    size_t avail = 0;
    if (f->left > 0) {
      avail = fillRead(f->in);
      // The file itself ended: the patch data file was cut short.
      if (avail == 0) return d->fail(Failure::kPatchEnded), 0;
    }
    ZSTD_inBuffer in{readSpan(f->in), static_cast<size_t>(std::min<int64_t>(avail, f->left)), 0};
    ZSTD_outBuffer out{f->out, kFrameBufferSize, 0};
    size_t r = ZSTD_decompressStream(f->z, &out, &in);
    consumeRead(f->in, in.pos);
    f->left -= static_cast<int64_t>(in.pos);
    if (ZSTD_isError(r)) {
      bool memory = ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation;
      return d->fail(memory ? Failure::kNoMemory : Failure::kDamaged), 0;
    }
    if (r == 0) f->ended = true;
    f->len = out.pos;
    if (f->len > 0) return f->len;
    if (!f->ended && in.pos == 0) {
      // No progress: the frame's bytes ran out inside it. The last frame
      // runs to the end of the file, which then was cut short; the others
      // end where the table says, so the table or the frame is wrong.
      bool last = f == &d->frames[kFrames - 1];
      return d->fail(last && f->left == 0 ? Failure::kPatchEnded : Failure::kDamaged), 0;
    }
  }
  return 0;
}

bool readVarint(Decoder* d, Frame* f, uint32_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (fill(d, f) == 0) return d->fail(Failure::kDamaged);
    unsigned char b = f->out[f->pos++];
    v |= static_cast<uint64_t>(b & ~kVarintMore) << (kVarintBits * i);
    if ((b & kVarintMore) == 0) {
      if (v > UINT32_MAX) return d->fail(Failure::kDamaged);
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return d->fail(Failure::kDamaged);
}

// A run length of at most `limit`; longer is damage.
bool readRun(Decoder* d, Frame* f, int64_t limit, int64_t* run) {
  int64_t n = 0;
  for (;;) {
    if (fill(d, f) == 0) return d->failure == Failure::kNone ? d->fail(Failure::kDamaged) : false;
    unsigned char b = f->out[f->pos++];
    n += b;
    if (n > limit) return d->fail(Failure::kDamaged);
    if (b != kRunContinues) break;
  }
  *run = n;
  return true;
}

// Writes count old bytes, each plus the next value byte when `values`.
bool addOld(Decoder* d, int64_t count, Frame* values) {
  DeltaJob* job = d->job;
  while (count > 0) {
    size_t have = fillRead(job->target);
    if (have == 0) return d->fail(Failure::kTargetEnded);
    size_t v = SIZE_MAX;
    if (values != nullptr && (v = fill(d, values)) == 0) {
      return d->failure == Failure::kNone ? d->fail(Failure::kDamaged) : false;
    }
    size_t room = d->reserve();
    if (room == 0) return d->fail(Failure::kWriteFailed);
    size_t n = std::min({have, v, room});
    if (static_cast<int64_t>(n) > count) n = static_cast<size_t>(count);
    const unsigned char* t = readSpan(job->target);
    unsigned char* o = d->span();
    if (values == nullptr) {
      std::copy_n(t, n, o);
    } else {
      const unsigned char* a = values->out + values->pos;
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(t[i] + a[i]);
      values->pos += n;
    }
    consumeRead(job->target, n);
    if (!d->commit(n)) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool insertNew(Decoder* d, int64_t count) {
  Frame* f = &d->frames[kInsertFrame];
  while (count > 0) {
    size_t have = fill(d, f);
    if (have == 0) return d->failure == Failure::kNone ? d->fail(Failure::kDamaged) : false;
    size_t room = d->reserve();
    if (room == 0) return d->fail(Failure::kWriteFailed);
    size_t n = std::min(have, room);
    if (static_cast<int64_t>(n) > count) n = static_cast<size_t>(count);
    std::copy_n(f->out + f->pos, n, d->span());
    f->pos += n;
    if (!d->commit(n)) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool runSteps(Decoder* d) {
  DeltaJob* job = d->job;
  Frame* steps = &d->frames[kStepFrame];
  int64_t written = 0;
  int64_t oldPos = 0;
  // The pair of runs being used up; a pair may reach over several steps.
  int64_t zeros = 0;
  int64_t changed = 0;
  int64_t lastChanged = 0;  // the length of the previous pair's value run
  while (written < job->newSize) {
    uint32_t move, add, insert;
    if (!readVarint(d, steps, &move) || !readVarint(d, steps, &add) ||
        !readVarint(d, steps, &insert)) {
      return false;
    }
    oldPos += unzigzag(move);
    // A step that writes nothing is refused, so that every step moves on.
    if (oldPos < 0 || oldPos > job->oldSize || add > job->oldSize - oldPos ||
        add + static_cast<int64_t>(insert) > job->newSize - written ||
        add + static_cast<int64_t>(insert) == 0) {
      return d->fail(Failure::kDamaged);
    }
    if (add > 0 && !seekTo(job->target, oldPos)) return d->fail(Failure::kTargetEnded);
    int64_t left = add;
    while (left > 0) {
      if (zeros == 0 && changed == 0) {
        int64_t limit = job->newSize - written - (add - left);
        int64_t gap;
        if (!readRun(d, &d->frames[kGapFrame], limit + lastChanged, &gap)) return false;
        zeros = gap - lastChanged;
        if (zeros < 0) return d->fail(Failure::kDamaged);
        if (!readRun(d, &d->frames[kValueRunFrame], limit - zeros, &changed)) return false;
        if (zeros + changed == 0) return d->fail(Failure::kDamaged);
        lastChanged = changed;
      }
      int64_t k = std::min(zeros, left);
      if (!addOld(d, k, nullptr)) return false;
      zeros -= k;
      left -= k;
      k = zeros == 0 ? std::min(changed, left) : 0;
      if (!addOld(d, k, &d->frames[kValueFrame])) return false;
      changed -= k;
      left -= k;
    }
    oldPos += add;
    if (!insertNew(d, insert)) return false;
    written += add + static_cast<int64_t>(insert);
  }
  if (zeros + changed != 0) return d->fail(Failure::kDamaged);
  // Every frame must end here, with no byte of any of them left over.
  for (Frame& f : d->frames) {
    if (fill(d, &f) != 0 || f.left != 0) {
      return d->failure == Failure::kNone ? d->fail(Failure::kDamaged) : false;
    }
    if (d->failure != Failure::kNone) return false;
  }
  return true;
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Sets up the three frames; false with the failure recorded.
bool start(Decoder* d) {
  DeltaJob* job = d->job;
  if (job->newSize < 0 || job->oldSize < 0) return d->fail(Failure::kDamaged);
  unsigned char table[kDeltaTableSize];
  if (readBlock(job->patch, table, sizeof table) != sizeof table) {
    return d->fail(Failure::kPatchEnded);
  }
  int64_t fileSize = 0;
  if (!streamSize(job->patch, &fileSize)) return d->fail(Failure::kPatchEnded);
  int64_t begin = static_cast<int64_t>(kPatchPrefixSize + kDeltaTableSize);
  int64_t sizes[kFrames];
  int64_t starts[kFrames];
  for (int i = 0; i < kFrames; ++i) {
    starts[i] = i == 0 ? begin : starts[i - 1] + sizes[i - 1];
    sizes[i] = i < kFrames - 1 ? le32(table + 4 * i) : std::max<int64_t>(0, fileSize - starts[i]);
  }
  for (unsigned char*& b : d->buffers) {
    b = static_cast<unsigned char*>(operator new[](kFrameBufferSize, std::nothrow));
    if (b == nullptr) return d->fail(Failure::kNoMemory);
  }
  if (job->output == nullptr) {
    d->checkBuffer = static_cast<unsigned char*>(operator new[](kFrameBufferSize, std::nothrow));
    if (d->checkBuffer == nullptr) return d->fail(Failure::kNoMemory);
  }
  for (int i = 0; i < kFrames; ++i) {
    Frame& f = d->frames[i];
    if (i == 0) {
      f.in = job->patch;
    } else {
      f.in = &d->streams[i - 1];
      if (!openRead(f.in, job->patchName, d->buffers[kFrames + i], kFrameBufferSize)) {
        return d->fail(Failure::kPatchEnded);
      }
      if (!seekTo(f.in, starts[i])) return d->fail(Failure::kPatchEnded);
    }
    f.left = sizes[i];
    f.out = d->buffers[i];
    f.z = ZSTD_createDStream();
    if (f.z == nullptr) return d->fail(Failure::kNoMemory);
    int windowLog = i == kValueFrame || i == kInsertFrame ? kDeltaWindowLog : kDeltaNumberWindowLog;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(f.z, ZSTD_d_windowLogMax, windowLog))) {
      return d->fail(Failure::kNoMemory);
    }
  }
  return true;
}

}  // namespace

void appendVarint(uint32_t v, unsigned char* out, size_t* n) {
  while (v >= kVarintMore) {
    out[(*n)++] = static_cast<unsigned char>(v | kVarintMore);
    v >>= kVarintBits;
  }
  out[(*n)++] = static_cast<unsigned char>(v);
}

DeltaResult decodeDelta(DeltaJob* job) {
  Decoder d;
  d.job = job;
  if (start(&d) && runSteps(&d)) return DeltaResult::kDone;
  switch (d.failure) {
    case Failure::kPatchEnded:
      return DeltaResult::kPatchEnded;
    case Failure::kTargetEnded:
      return DeltaResult::kTargetEnded;
    case Failure::kWriteFailed:
      return DeltaResult::kWriteFailed;
    case Failure::kNoMemory:
      return DeltaResult::kNoMemory;
    case Failure::kCheckFailed:
      return DeltaResult::kCheckFailed;
    case Failure::kNone:
    case Failure::kDamaged:
      break;
  }
  return DeltaResult::kDamaged;
}

bool writeDeltaBody(DeltaJob* job) {
  switch (decodeDelta(job)) {
    case DeltaResult::kDone:
      return true;
    case DeltaResult::kPatchEnded:
      consolePrintf(MSG_UNEXPECTED_EOF, job->patchName);
      break;
    case DeltaResult::kTargetEnded:
      consolePrintf(MSG_UNEXPECTED_EOF, job->targetName);
      break;
    case DeltaResult::kWriteFailed:
      consolePrintf(MSG_DISK_FULL, job->outputName);
      break;
    case DeltaResult::kNoMemory:
      consolePut(MSG_NO_MEMORY_BUFFER);
      break;
    case DeltaResult::kDamaged:
    case DeltaResult::kCheckFailed:
      consolePrintf(MSG_NOT_PATCH_FILE, job->patchName);
      break;
  }
  return false;
}
