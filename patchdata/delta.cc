#include "patchdata/delta.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "messages/messages.h"
#include "patchdata/format.h"
#include "patchdata/hashing.h"
#include "patchdata/run_sums.h"
#include "patchdata/shared_runs.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/signals.h"

const char kDeltaReaderMark[] = "upkit upgrade program: applies delta bodies of layout 1";

// The frames lie one after the other in the patch data file but are read
// side by side, each through a stream of its own on the file and a decoder
// whose window is capped, so memory stays the same for any size of old and
// new file: the old file is only read, a buffer at a time, where the steps
// point.

namespace {

// Each frame's compressed input and its decoded output go through buffers
// of this size; zstd's own block size, so a decoder call fills one whole.
constexpr size_t kFrameBufferSize = 128 * 1024;
constexpr int kFrames = kDeltaFrames;
constexpr int kVarintBits = 7;
constexpr unsigned char kVarintMore = 0x80;
constexpr size_t kSizeBytes = 4;

const char* const kFrameNames[kFrames] = {"steps", "gaps", "value runs", "values", "inserts"};

enum class Failure {
  kNone,
  kPatchEnded,
  kDamaged,
  kTargetEnded,
  kWriteFailed,
  kNoMemory,
  kCheckFailed,
  kInterrupted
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

// Old bytes when there is no old file: the body is only walked, a few
// bytes at a time (this sits in every shipped program).
constexpr size_t kZeroBytes = 4096;
const unsigned char kZeros[kZeroBytes] = {};

struct Decoder {
  DeltaJob* job = nullptr;
  Frame frames[kFrames];
  ReadStream streams[kFrames - 1];  // the later frames' own streams
  StreamBuffer buffers[kFrames];    // the frames' decoded bytes
  StreamBuffer checkBuffer;         // the output, when it is only checked
  Failure failure = Failure::kNone;
  DeltaStats stats;
  int64_t oldReadEnd = 0;           // the end of the furthest old bytes read
  Sharing sharing;                  // how unchanged runs reach the output

  ~Decoder() {
    for (Frame& f : frames) ZSTD_freeDStream(f.z);
  }
  // Records the first failure; `where` and `problem` say what it was.
  bool fail(Failure f, const Frame* where = nullptr, const char* problem = "") {
    if (failure == Failure::kNone) {
      failure = f;
      if (where != nullptr) stats.failedFrame = static_cast<int>(where - frames);
      stats.problem = problem;
    }
    return false;
  }
  bool damaged(const Frame* where, const char* problem) {
    return fail(Failure::kDamaged, where, problem);
  }
  // Room for the next output bytes, at span(); 0 when a write failed.
  size_t reserve() { return job->output != nullptr ? reserveWrite(job->output) : kFrameBufferSize; }
  unsigned char* span() { return job->output != nullptr ? writeSpan(job->output) : checkBuffer.data; }
  bool commit(size_t n) {
    if (job->output != nullptr) {
      if (job->sums != nullptr) sumBytes(job->sums, writeSpan(job->output), n);
      commitWrite(job->output, n);
      // One step may copy the whole file: an ending signal is answered at
      // the next buffer of output, as the other bodies answer it.
      if (interruptSignal() != 0) return fail(Failure::kInterrupted);
    } else if (job->check && !job->check(checkBuffer.data, n)) {
      return fail(Failure::kCheckFailed);
    }
    if (job->advance) job->advance(static_cast<int64_t>(n));
    return true;
  }
};

// Decoded bytes of the frame available at f->out + f->pos; 0 once the frame
// has ended, or on a failure, which is then recorded.
size_t fill(Decoder* d, Frame* f) {
  if (f->pos < f->len) return f->len - f->pos;
  f->pos = f->len = 0;
  while (!f->ended) {
    size_t avail = 0;
    if (f->left > 0) {
      avail = fillRead(f->in);
      // The file itself ended: the patch data file was cut short.
      if (avail == 0) return d->fail(Failure::kPatchEnded, f, "the file ends inside the frame"), 0;
    }
    ZSTD_inBuffer in{readSpan(f->in), static_cast<size_t>(std::min<int64_t>(avail, f->left)), 0};
    ZSTD_outBuffer out{f->out, kFrameBufferSize, 0};
    size_t r = ZSTD_decompressStream(f->z, &out, &in);
    consumeRead(f->in, in.pos);
    f->left -= static_cast<int64_t>(in.pos);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) {
        return d->fail(Failure::kNoMemory, f, "no memory for its window"), 0;
      }
      return d->damaged(f, ZSTD_getErrorName(r)), 0;
    }
    if (r == 0) f->ended = true;
    f->len = out.pos;
    if (f->len > 0) return f->len;
    if (!f->ended && in.pos == 0) {
      // No progress: the frame's bytes ran out inside it. The last frame
      // runs to the end of the file, which then was cut short; the others
      // end where the table says, so the table or the frame is wrong.
      if (f == &d->frames[kFrames - 1] && f->left == 0) {
        return d->fail(Failure::kPatchEnded, f, "the file ends inside the frame"), 0;
      }
      return d->damaged(f, "the frame does not end where the table says"), 0;
    }
  }
  return 0;
}

// The next decoded byte of a frame that must hold one.
bool nextByte(Decoder* d, Frame* f, unsigned char* b) {
  if (fill(d, f) == 0) {
    return d->failure == Failure::kNone ? d->damaged(f, "the frame ends too soon") : false;
  }
  *b = f->out[f->pos++];
  return true;
}

bool readVarint(Decoder* d, Frame* f, uint32_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    unsigned char b;
    if (!nextByte(d, f, &b)) return false;
    v |= static_cast<uint64_t>(b & ~kVarintMore) << (kVarintBits * i);
    if ((b & kVarintMore) == 0) {
      if (v > UINT32_MAX) break;
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return d->damaged(f, "a number does not fit in 32 bits");
}

// A run length of at most `limit`; longer is damage.
bool readRun(Decoder* d, Frame* f, int64_t limit, int64_t* run) {
  int64_t n = 0;
  for (;;) {
    unsigned char b;
    if (!nextByte(d, f, &b)) return false;
    n += b;
    if (n > limit) return d->damaged(f, "a run reaches past the bytes still to come");
    if (b != kRunContinues) break;
  }
  *run = n;
  return true;
}

// The old file is read only through these two: seekOld moves the old
// position, readOld hands on the bytes from there. When the old file is to
// be read whole (job->readOldWhole), a move past the furthest old byte read
// so far first reads the bytes between, so that the old file's bytes pass
// through its stream from the start without a hole and, as long as the steps
// walk it forward, each of them once.

// Hands the next `count` old bytes to use(bytes, n), a buffered run at a
// time; `use` takes at least one of the n bytes and returns how many, or 0
// with a failure recorded. Without an old file the bytes read as zeros.
template <typename Use>
bool readOld(Decoder* d, int64_t count, Use use) {
  ReadStream* target = d->job->target;
  while (count > 0) {
    size_t have = target != nullptr ? fillRead(target) : kZeroBytes;
    if (have == 0) return d->fail(Failure::kTargetEnded);
    if (target != nullptr) {
      d->oldReadEnd = std::max(d->oldReadEnd, readOffset(target) + static_cast<int64_t>(have));
    }
    size_t n = use(target != nullptr ? readSpan(target) : kZeros,
                   static_cast<int64_t>(have) > count ? static_cast<size_t>(count) : have);
    if (n == 0) return false;
    if (target != nullptr) consumeRead(target, n);
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool seekOld(Decoder* d, int64_t to) {
  ReadStream* target = d->job->target;
  if (target == nullptr) return true;
  if (d->job->readOldWhole && to > d->oldReadEnd) {
    if (!seekTo(target, d->oldReadEnd)) return d->fail(Failure::kTargetEnded);
    if (!readOld(d, to - d->oldReadEnd, [](const unsigned char*, size_t n) { return n; })) {
      return false;
    }
  }
  return seekTo(target, to) || d->fail(Failure::kTargetEnded);
}

// Writes count old bytes, each plus the next value byte when `values`.
bool addOld(Decoder* d, int64_t count, Frame* values) {
  return readOld(d, count, [d, values](const unsigned char* t, size_t have) -> size_t {
    size_t v = SIZE_MAX;
    if (values != nullptr && (v = fill(d, values)) == 0) {
      if (d->failure == Failure::kNone) d->damaged(values, "the frame ends too soon");
      return 0;
    }
    size_t room = d->reserve();
    if (room == 0) {
      d->fail(Failure::kWriteFailed);
      return 0;
    }
    size_t n = std::min({have, v, room});
    unsigned char* o = d->span();
    if (values == nullptr) {
      std::copy_n(t, n, o);
    } else {
      const unsigned char* a = values->out + values->pos;
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(t[i] + a[i]);
      values->pos += n;
      d->stats.changedBytes += static_cast<int64_t>(n);
    }
    return d->commit(n) ? n : 0;
  });
}

// The old bytes of a run that shareRun has just put in the output, at old
// offset `from`: summed for the output's CRC and, when the files are proved,
// hashed for both checksums, read through the old file's stream that the
// old checksum sees; without a proof they are read back on worker threads
// (patchdata/run_sums.h). Their progress steps come when the run is done;
// an old file that ends inside the run fails with those of the bytes
// before its end.
bool sumShared(Decoder* d, int64_t from, int64_t n) {
  DeltaJob* job = d->job;
  if (job->hashing == nullptr && job->sums != nullptr && sumSharedLater(job->sums, from, n)) {
    if (!seekTo(job->target, from + n)) return d->fail(Failure::kTargetEnded);
    // What follows is, as a rule, a change and the bytes up to the next
    // block edge, where the next shared run starts.
    limitNextFill(job->target, static_cast<size_t>(d->sharing.block));
  } else {
    int64_t summed = 0;
    bool read = readOld(d, n, [job, &summed](const unsigned char* t, size_t have) -> size_t {
      if (job->sums != nullptr) sumBytes(job->sums, t, have);
      if (job->hashing != nullptr) hashBytesWritten(job->hashing, job->output, t, have);
      summed += static_cast<int64_t>(have);
      return have;
    });
    if (!read) {
      if (job->advance) job->advance(summed);
      return false;
    }
  }
  if (job->advance) job->advance(n);
  return true;
}

// Copies count old bytes unchanged: the block-aligned part of a long run
// whose old and new offsets lie alike within a block is shared with the old
// file where the output's file system allows, the rest goes through the
// buffers.
bool copyOld(Decoder* d, int64_t count) {
  DeltaJob* job = d->job;
  if (job->output == nullptr || job->target == nullptr) return addOld(d, count, nullptr);
  while (count > 0) {
    const int64_t from = readOffset(job->target);
    int64_t lead = bufferedLead(&d->sharing, job->output, from, writeOffset(job->output), count);
    if (lead > 0) {
      if (!addOld(d, lead, nullptr)) return false;
      count -= lead;
      continue;
    }
    int64_t moved = shareRun(job->target, from, job->output, sharedLength(&d->sharing, count),
                             &d->sharing.way);
    if (moved < 0) return d->fail(Failure::kWriteFailed);
    // Nothing moved: the way is refused, and the next turn copies the run.
    if (moved > 0) {
      if (!sumShared(d, from, moved)) return false;
      count -= moved;
    }
  }
  return true;
}

bool insertNew(Decoder* d, int64_t count) {
  Frame* f = &d->frames[kInsertFrame];
  while (count > 0) {
    size_t have = fill(d, f);
    if (have == 0) {
      return d->failure == Failure::kNone ? d->damaged(f, "the frame ends too soon") : false;
    }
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
    if (oldPos < 0 || oldPos > job->oldSize || add > job->oldSize - oldPos) {
      return d->damaged(steps, "a step reaches outside the old file");
    }
    if (add + static_cast<int64_t>(insert) > job->newSize - written) {
      return d->damaged(steps, "a step reaches past newSize");
    }
    // A step that writes nothing is refused, so that every step moves on.
    if (add + static_cast<int64_t>(insert) == 0) return d->damaged(steps, "a step writes nothing");
    if (add > 0 && !seekOld(d, oldPos)) return false;
    int64_t left = add;
    while (left > 0) {
      if (zeros == 0 && changed == 0) {
        int64_t limit = job->newSize - written - (add - left);
        int64_t gap;
        Frame* gaps = &d->frames[kGapFrame];
        if (!readRun(d, gaps, limit + lastChanged, &gap)) return false;
        zeros = gap - lastChanged;
        if (zeros < 0) return d->damaged(gaps, "a gap is shorter than the value run before it");
        Frame* runs = &d->frames[kValueRunFrame];
        if (!readRun(d, runs, limit - zeros, &changed)) return false;
        if (zeros + changed == 0) return d->damaged(runs, "a pair of runs covers nothing");
        lastChanged = changed;
      }
      int64_t k = std::min(zeros, left);
      if (!copyOld(d, k)) return false;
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
    ++d->stats.steps;
    d->stats.addedBytes += add;
    d->stats.insertedBytes += insert;
  }
  if (zeros + changed != 0) {
    return d->damaged(&d->frames[kGapFrame], "the runs reach past the last step");
  }
  // Every frame must end here, with no byte of any of them left over.
  for (Frame& f : d->frames) {
    if (fill(d, &f) != 0) return d->damaged(&f, "the frame holds more than the steps use");
    if (d->failure != Failure::kNone) return false;
    if (f.left != 0) return d->damaged(&f, "bytes follow the end of the frame");
  }
  return true;
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Sets up the frames; false with the failure recorded.
bool start(Decoder* d) {
  DeltaJob* job = d->job;
  if (job->newSize < 0 || job->oldSize < 0) return d->damaged(nullptr, "a size is negative");
  unsigned char table[kDeltaTableSize];
  if (readBlock(job->patch, table, sizeof table) != sizeof table) {
    return d->fail(Failure::kPatchEnded, nullptr, "the file ends inside the table");
  }
  int64_t fileSize = 0;
  if (!streamSize(job->patch, &fileSize)) return d->fail(Failure::kPatchEnded);
  int64_t starts[kFrames];
  int64_t* sizes = d->stats.frameBytes;
  for (int i = 0; i < kFrames; ++i) {
    starts[i] = i == 0 ? static_cast<int64_t>(kPatchPrefixSize + kDeltaTableSize)
                       : starts[i - 1] + sizes[i - 1];
    sizes[i] = i < kFrames - 1 ? le32(table + kSizeBytes * i)
                               : std::max<int64_t>(0, fileSize - starts[i]);
  }
  for (int i = 0; i < kFrames; ++i) {
    d->buffers[i] = StreamBuffer(kFrameBufferSize);
    if (d->buffers[i].data == nullptr) return d->fail(Failure::kNoMemory);
  }
  if (job->output == nullptr) {
    d->checkBuffer = StreamBuffer(kFrameBufferSize);
    if (d->checkBuffer.data == nullptr) return d->fail(Failure::kNoMemory);
  }
  for (int i = 0; i < kFrames; ++i) {
    Frame& f = d->frames[i];
    if (i == 0) {
      f.in = job->patch;
    } else {
      f.in = &d->streams[i - 1];
      if (!openRead(f.in, job->patchName, StreamBuffer(kFrameBufferSize))) {
        return d->fail(Failure::kPatchEnded);
      }
      if (!hasBuffer(f.in)) return d->fail(Failure::kNoMemory);
      if (!seekTo(f.in, starts[i])) return d->fail(Failure::kPatchEnded);
    }
    f.left = sizes[i];
    f.out = d->buffers[i].data;
    f.z = ZSTD_createDStream();
    int windowLog = i == kValueFrame || i == kInsertFrame ? kDeltaWindowLog : kDeltaNumberWindowLog;
    if (f.z == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(f.z, ZSTD_d_windowLogMax, windowLog))) {
      return d->fail(Failure::kNoMemory);
    }
  }
  return true;
}

DeltaResult resultOf(Failure f) {
  switch (f) {
    case Failure::kNone:
      return DeltaResult::kDone;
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
    case Failure::kInterrupted:
      return DeltaResult::kInterrupted;
    case Failure::kDamaged:
      break;
  }
  return DeltaResult::kDamaged;
}

}  // namespace

void appendVarint(uint32_t v, unsigned char* out, size_t* n) {
  while (v >= kVarintMore) {
    out[(*n)++] = static_cast<unsigned char>(v | kVarintMore);
    v >>= kVarintBits;
  }
  out[(*n)++] = static_cast<unsigned char>(v);
}

const char* deltaFrameName(int frame) {
  return frame >= 0 && frame < kFrames ? kFrameNames[frame] : "table";
}

DeltaResult decodeDelta(DeltaJob* job) {
  Decoder d;
  d.job = job;
  bool ok = start(&d) && runSteps(&d);
  // A failure that no check found (it cannot happen) still fails.
  DeltaResult result = ok ? DeltaResult::kDone
                          : d.failure == Failure::kNone ? DeltaResult::kDamaged
                                                        : resultOf(d.failure);
  if (job->stats != nullptr) *job->stats = d.stats;
  job->oldReadEnd = d.oldReadEnd;
  return result;
}

bool writeDeltaBody(DeltaJob* job) {
  // A read the compiler cannot drop keeps the mark in the program file,
  // where the linker would otherwise drop it as unused.
  static_cast<void>(*static_cast<const volatile char*>(kDeltaReaderMark));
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
      consoleErrorPrintf(MSG_REASON, job->outputName, failureReason().c_str());
      break;
    case DeltaResult::kNoMemory:
      consolePut(MSG_NO_MEMORY_BUFFER);
      break;
    case DeltaResult::kDamaged:
    case DeltaResult::kCheckFailed:
      consolePrintf(MSG_NOT_PATCH_FILE, job->patchName);
      break;
    case DeltaResult::kInterrupted:
      break;  // the caller deletes the output and says why
  }
  return false;
}
