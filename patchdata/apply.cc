#include "patchdata/apply.h"

#include <algorithm>

#include "messages/messages.h"
#include "patchdata/delta.h"
#include "patchdata/format.h"
#include "patchdata/hashing.h"
#include "patchdata/run_sums.h"
#include "patchdata/shared_runs.h"
#include "platform/console.h"
#include "platform/extents.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/stream.h"

// The rules are byte by byte: at each output position the target byte is
// read, then the patch data byte, then the output byte written, then the
// progress step made, and the first of these that fails ends the entry. The
// code moves runs of bytes at once instead, but every run ends where one of
// the three buffers runs dry or fills up, and only there can a read or a
// write fail; the checks at the start of a run come in the byte rules' order,
// so each failure, and each dot before it, comes out where the byte-by-byte
// rules put it. The one exception is a failed write: it is known only when
// buffered bytes go to the file, so the dots before "Disk full" depend on the
// buffer size. A run of unchanged bytes that the output shares with the
// target is put in the output before its bytes are read for the sum, so a
// full disk there comes before that run's dots, and a target that ends
// inside it after them, as the byte rules have it.

namespace {

// A dot follows every output byte at which the counter has passed this.
constexpr int32_t kDotThreshold = 8192;

// Dots that one call of advance prints go out in writes of up to this many:
// a long shared run has thousands of them, and nothing else is printed
// between them.
constexpr size_t kDotBatch = 512;
constexpr size_t kDotLength = sizeof(MSG_PROGRESS_DOT) - 1;

void putDots(size_t count) {
  if (count == 0) return;
  char batch[kDotBatch * kDotLength];
  size_t filled = std::min(count, kDotBatch);
  for (size_t i = 0; i < filled; ++i) {
    std::copy_n(MSG_PROGRESS_DOT, kDotLength, batch + i * kDotLength);
  }
  while (count > 0) {
    size_t k = std::min(count, kDotBatch);
    consoleWrite(batch, k * kDotLength);
    count -= k;
  }
}

// The progress counter; advance(n) is n progress steps.
struct Progress {
  int32_t counter = 0;
  void advance(int64_t n) {
    size_t dots = 0;
    while (n > 0) {
      if (counter > kDotThreshold) {
        ++dots;
        counter = 0;
      }
      // After the test the counter is at most the threshold: this many steps
      // follow before the next one tests true.
      int64_t quiet = std::min<int64_t>(n, kDotThreshold + 1 - counter);
      counter += static_cast<int32_t>(quiet);
      n -= quiet;
    }
    putDots(dots);
  }
};

struct Job {
  const char* targetName = nullptr;
  const char* outputName = nullptr;
  const char* patchName = nullptr;
  ReadStream* patch = nullptr;
  ReadStream* target = nullptr;
  WriteStream* output = nullptr;
  PatchHeader header{};
  Progress progress{};
  OutputSum sum{};  // of the bytes handed to the output so far; its CRC from runSums
  Sharing sharing{};                         // how unchanged runs reach the output
  HashPipeline* hashing = nullptr;           // takes the output's checksum, when set
  RunSums* runSums = nullptr;                // the output's CRC-32C
};

bool noMemory() {
  consolePut(MSG_NO_MEMORY_BUFFER);
  return false;
}

// A stream that ends early; when a read failed rather than the file ended,
// the system's reason goes beside the message.
bool eofIn(const char* name, const ReadStream* s) {
  consolePrintf(MSG_UNEXPECTED_EOF, name);
  if (readFailed(s)) consoleErrorPrintf(MSG_REASON, name, failureReason().c_str());
  return false;
}

// An ending signal stops the work at the next run of bytes; the caller
// deletes the output and says why, so nothing is printed here.
bool interrupted() { return interruptSignal() != 0; }

bool diskFull(const Job* job) {
  consolePrintf(MSG_DISK_FULL, job->outputName);
  consoleErrorPrintf(MSG_REASON, job->outputName, failureReason().c_str());
  return false;
}

// Every byte reaches the output through one of these two, so that the sum
// covers exactly the bytes of the file. The bytes are summed while they
// are still in the cache, right after they were made.
void commitOutput(Job* job, size_t n) {
  sumBytes(job->runSums, writeSpan(job->output), n);
  job->sum.size += static_cast<int64_t>(n);
  commitWrite(job->output, n);
}

bool writeOutputThrough(Job* job, const unsigned char* src, size_t n) {
  sumBytes(job->runSums, src, n);
  job->sum.size += static_cast<int64_t>(n);
  return writeThrough(job->output, src, n);
}

size_t atMost(int64_t limit, size_t n) {
  return limit < static_cast<int64_t>(n) ? static_cast<size_t>(limit) : n;
}

// The XOR loops work in blocks of a fixed count, which the compiler turns
// into vector operations even at -O2 (a loop of unknown count it leaves
// byte by byte there); the few bytes after the last block go one by one.
constexpr size_t kXorBlock = 64;

void xorInto(unsigned char* __restrict out, const unsigned char* __restrict a,
             const unsigned char* __restrict b, size_t n) {
  size_t i = 0;
  for (; i + kXorBlock <= n; i += kXorBlock) {
    for (size_t k = 0; k < kXorBlock; ++k) out[i + k] = a[i + k] ^ b[i + k];
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

void xorMaskInto(unsigned char* __restrict out, const unsigned char* __restrict a, size_t n) {
  size_t i = 0;
  for (; i + kXorBlock <= n; i += kXorBlock) {
    for (size_t k = 0; k < kXorBlock; ++k) out[i + k] = a[i + k] ^ kTailMask;
  }
  for (; i < n; ++i) out[i] = a[i] ^ kTailMask;
}

// Sums the `count` target bytes that shareRun has just put in the output
// and makes their progress steps at the end of the run: every dot inside it
// comes out once it is in the output, before anything after it. Without
// checksums the bytes are read back for the CRC on worker threads while the
// output goes on (a target that no longer holds them is found when the
// output is complete); with them, here, through the target's buffer (from
// the page cache, as a rule), since the digests take them in order, and a
// target that ends inside the run fails with the dots of the bytes before
// its end.
bool sumSharedRun(Job* job, int64_t count) {
  const int64_t at = readOffset(job->target);
  if (job->hashing == nullptr && sumSharedLater(job->runSums, at, count)) {
    if (!seekTo(job->target, at + count)) return eofIn(job->targetName, job->target);
    // What follows a shared run is, as a rule, a change and the bytes up to
    // the next block edge, where the next run starts.
    limitNextFill(job->target, static_cast<size_t>(job->sharing.block));
    job->sum.size += count;
    job->progress.advance(count);
    return true;
  }
  int64_t left = count;
  while (left > 0) {
    if (interrupted()) return false;
    size_t have = fillRead(job->target);
    if (have == 0) {
      job->progress.advance(count - left);
      return eofIn(job->targetName, job->target);
    }
    size_t n = atMost(left, have);
    sumBytes(job->runSums, readSpan(job->target), n);
    // The run reached the output without passing through its stream.
    if (job->hashing != nullptr) hashBytesWritten(job->hashing, job->output, readSpan(job->target), n);
    job->sum.size += static_cast<int64_t>(n);
    consumeRead(job->target, n);
    left -= static_cast<int64_t>(n);
  }
  job->progress.advance(count);
  return true;
}

// Copies `count` target bytes to the output unchanged: long block-aligned
// runs shared with the target where its file system allows, the rest through
// the buffers.
bool copyTarget(Job* job, int64_t count) {
  while (count > 0) {
    if (interrupted()) return false;
    // The output and the target are at the same offset.
    const int64_t at = readOffset(job->target);
    int64_t step = bufferedLead(&job->sharing, job->output, at, at, count);
    if (step == 0) {
      int64_t moved = shareRun(job->target, at, job->output, sharedLength(&job->sharing, count),
                               &job->sharing.way);
      if (moved < 0) return diskFull(job);
      if (moved > 0) {
        if (!sumSharedRun(job, moved)) return false;
        count -= moved;
      }
      continue;
    }
    size_t have = fillRead(job->target);
    if (have == 0) return eofIn(job->targetName, job->target);
    if (writeBufferEmpty(job->output) && step >= static_cast<int64_t>(have)) {
      // Nothing is waiting in the output buffer and every buffered target
      // byte goes out: they are written from the target's buffer itself.
      if (!writeOutputThrough(job, readSpan(job->target), have)) return diskFull(job);
      consumeRead(job->target, have);
      job->progress.advance(static_cast<int64_t>(have));
      count -= static_cast<int64_t>(have);
      continue;
    }
    size_t room = reserveWrite(job->output);
    if (room == 0) return diskFull(job);
    size_t n = atMost(step, std::min(have, room));
    std::copy_n(readSpan(job->target), n, writeSpan(job->output));
    consumeRead(job->target, n);
    commitOutput(job, n);
    job->progress.advance(static_cast<int64_t>(n));
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool writeXorBody(Job* job) {
  int64_t count = job->header.oldSize;
  while (count > 0) {
    if (interrupted()) return false;
    size_t have = fillRead(job->target);
    if (have == 0) return eofIn(job->targetName, job->target);
    size_t body = fillRead(job->patch);
    if (body == 0) return eofIn(job->patchName, job->patch);
    size_t room = reserveWrite(job->output);
    if (room == 0) return diskFull(job);
    size_t n = atMost(count, std::min({have, body, room}));
    xorInto(writeSpan(job->output), readSpan(job->target), readSpan(job->patch), n);
    consumeRead(job->target, n);
    consumeRead(job->patch, n);
    commitOutput(job, n);
    job->progress.advance(static_cast<int64_t>(n));
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// Gaps between records up to this long are copied byte by byte: cheaper
// than a call to memmove for the few bytes between dense records.
constexpr size_t kShortGap = 16;

// Applies the pending record and the records and short runs of old bytes
// that follow it, as far as the bytes already in the three buffers reach:
// every record it decodes lies whole in the patch data buffer, so nothing in
// it can fail. Returns false when it could not apply even the first record;
// the caller then takes that record the slow way.
bool recordBurst(Job* job, ChangeRecord* pending, int64_t* position) {
  const int64_t oldSize = job->header.oldSize;
  size_t tAvail = fillRead(job->target);
  if (tAvail == 0) return false;
  size_t oRoom = reserveWrite(job->output);
  if (oRoom == 0) return false;
  size_t pAvail = bufferedRead(job->patch);
  const unsigned char* t = readSpan(job->target);
  const unsigned char* p = readSpan(job->patch);
  unsigned char* o = writeSpan(job->output);
  size_t ti = 0, oi = 0, pi = 0;
  int64_t pos = *position;
  ChangeRecord r = *pending;
  // Here r.offset == pos < oldSize.
  while (ti < tAvail && oi < oRoom && pAvail - pi >= kMaxChangeRecordSize) {
    ++ti;  // the old byte, replaced by the record's value
    o[oi++] = r.value;
    pi += decodeChangeRecord(p + pi, pAvail - pi, static_cast<int32_t>(pos), &r);
    ++pos;
    if (r.offset == pos && pos < oldSize) continue;
    if (r.offset <= pos || r.offset >= oldSize) break;  // never met
    size_t gap = static_cast<size_t>(r.offset - pos);
    // A long gap is left to copyTarget, which can share it with the target.
    if (static_cast<int64_t>(gap) >= kMinSharedRun && job->sharing.way != ShareWay::kShareNone) break;
    size_t fits = std::min(tAvail - ti, oRoom - oi);
    size_t n = std::min(gap, fits);
    if (n <= kShortGap) {
      for (size_t i = 0; i < n; ++i) o[oi + i] = t[ti + i];
    } else {
      std::copy_n(t + ti, n, o + oi);
    }
    ti += n;
    oi += n;
    pos += static_cast<int64_t>(n);
    if (n < gap) break;
  }
  if (oi == 0) return false;
  consumeRead(job->target, ti);
  consumeRead(job->patch, pi);
  commitOutput(job, oi);
  job->progress.advance(static_cast<int64_t>(oi));
  *pending = r;
  *position = pos;
  return true;
}

bool writeRecordBody(Job* job) {
  ChangeRecord pending;
  if (!readChangeRecord(job->patch, kFirstPrevious, &pending)) {
    return eofIn(job->patchName, job->patch);
  }
  const int64_t oldSize = job->header.oldSize;
  int64_t position = 0;
  while (position < oldSize) {
    if (interrupted()) return false;
    if (pending.offset != position) {
      // A record behind the position or past the end is never met: the rest
      // of the target is copied and no further record is read.
      int64_t until = pending.offset > position && pending.offset < oldSize ? pending.offset
                                                                            : oldSize;
      if (!copyTarget(job, until - position)) return false;
      position = until;
      continue;
    }
    if (recordBurst(job, &pending, &position)) continue;
    if (fillRead(job->target) == 0) return eofIn(job->targetName, job->target);
    consumeRead(job->target, 1);  // replaced by the record's value
    if (reserveWrite(job->output) == 0) return diskFull(job);
    *writeSpan(job->output) = pending.value;
    commitOutput(job, 1);
    // The next record is read before this byte's progress step: a record
    // cut short is reported without the dot that the step would print.
    if (!readChangeRecord(job->patch, static_cast<int32_t>(position), &pending)) {
      return eofIn(job->patchName, job->patch);
    }
    job->progress.advance(1);
    ++position;
  }
  return true;
}

bool writeTail(Job* job) {
  int64_t count = static_cast<int64_t>(job->header.newSize) - job->header.oldSize;
  while (count > 0) {
    if (interrupted()) return false;
    size_t stored = fillRead(job->patch);
    if (stored == 0) return eofIn(job->patchName, job->patch);
    size_t room = reserveWrite(job->output);
    if (room == 0) return diskFull(job);
    size_t n = atMost(count, std::min(stored, room));
    xorMaskInto(writeSpan(job->output), readSpan(job->patch), n);
    consumeRead(job->patch, n);
    commitOutput(job, n);
    job->progress.advance(static_cast<int64_t>(n));
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// A delta makes the whole new file itself (patchdata/delta.h). When the
// target is proved, it is read from its start without a hole, so that the
// tap on it sees each of its bytes; *oldReadEnd is where that read stopped.
bool writeDelta(Job* job, int64_t* oldReadEnd) {
  DeltaJob delta{job->targetName, job->outputName, job->patchName, job->patch, job->target,
                 job->output, job->header.oldSize, job->header.newSize,
                 [job](int64_t n) { job->progress.advance(n); }, {}};
  delta.readOldWhole = job->hashing != nullptr;
  delta.sums = job->runSums;
  delta.hashing = job->hashing;
  bool ok = writeDeltaBody(&delta);
  *oldReadEnd = delta.oldReadEnd;
  // The steps make exactly newSize bytes.
  if (ok) job->sum.size = job->header.newSize;
  return ok;
}

// The pipeline's lanes for one entry.
constexpr int kTargetLane = 0;
constexpr int kOutputLane = 1;
constexpr int kProofLanes = 2;

// Detaches the streams from the pipeline before they and their buffers go,
// and on every way out but a finished proof starts the lanes' digests over.
struct ProofScope {
  HashPipeline* pipeline = nullptr;
  bool finished = false;
  ~ProofScope() {
    if (pipeline == nullptr) return;
    if (!finished) {
      finishLane(pipeline, kTargetLane);
      finishLane(pipeline, kOutputLane);
    }
    detachAll(pipeline);
  }
};

// Reads the rest of the target, so that its digest covers every byte of it.
bool readToEnd(ReadStream* target) {
  while (size_t n = fillRead(target)) consumeRead(target, n);
  return !readFailed(target);
}

}  // namespace

bool applyPatchBuffered(const char* targetName, const char* outputName, const char* patchName,
                        size_t bufferSize, OutputSum* sum) {
  return applyPatchProved(targetName, outputName, patchName, bufferSize, sum, nullptr) ==
         PatchResult::Written;
}

namespace {

// Opens an input of the entry with a buffer of its own. Each buffer is
// asked for before its file is opened, but a failed open is reported before
// missing memory.
bool openInput(ReadStream* s, const char* name, size_t bufferSize) {
  if (!openRead(s, name, StreamBuffer(bufferSize))) {
    consolePrintf(MSG_CANT_OPEN_INPUT, name);
    consoleErrorPrintf(MSG_REASON, name, failureReason().c_str());
    return false;
  }
  if (!hasBuffer(s)) return noMemory();
  return true;
}

bool openOutput(WriteStream* s, const char* outputName, const char* targetName,
                size_t bufferSize) {
  if (!createOutput(s, outputName, targetName, StreamBuffer(bufferSize))) {
    consolePrintf(MSG_CANT_OPEN_OUTPUT, outputName);
    consoleErrorPrintf(MSG_REASON, outputName, failureReason().c_str());
    return false;
  }
  if (!hasBuffer(s)) return noMemory();
  return true;
}

// The body of any kind, then the tail of the positional ones; *oldReadEnd
// is where the target's bytes not yet read start.
bool writeBody(Job* job, int64_t* oldReadEnd) {
  if (isDeltaHeader(job->header)) return writeDelta(job, oldReadEnd);
  bool ok = job->header.mode == kModeXor ? writeXorBody(job) : writeRecordBody(job);
  return ok && writeTail(job);
}

// Compares the digests of the finished lanes with the checksum file's:
// the target's first (a wrong old file, or one already new), then the
// output's. `targetRead` says whether every byte of the target was read.
PatchResult checkProof(const PatchProof* proof, ProofScope* scope, const char* targetName,
                       bool targetRead) {
  bool targetInOrder = true, outputInOrder = true;
  Sha256Digest oldSum = finishLane(proof->pipeline, kTargetLane, &targetInOrder);
  Sha256Digest newSum = finishLane(proof->pipeline, kOutputLane, &outputInOrder);
  scope->finished = true;
  targetRead = targetRead && targetInOrder;
  if (!targetRead || !(oldSum == proof->sums->oldSum)) {
    if (targetRead && oldSum == proof->sums->newSum) {
      consolePrintf(MSG_ALREADY_NEW, targetName, proof->newVersionLabel->text);
    } else {
      consolePrintf(MSG_NOT_OLD_VERSION, targetName, proof->oldVersionLabel->text);
    }
    return PatchResult::NotOld;
  }
  if (!outputInOrder || !(newSum == proof->sums->newSum)) {
    consolePrintf(MSG_NEW_SUM_MISMATCH, targetName);
    return PatchResult::Failed;
  }
  return PatchResult::Written;
}

}  // namespace

PatchResult applyPatchProved(const char* targetName, const char* outputName,
                             const char* patchName, size_t bufferSize, OutputSum* sum,
                             const PatchProof* proof) {
  constexpr PatchResult kFailed = PatchResult::Failed;
  // The streams close themselves on every early return, and an output not
  // closed below is abandoned.
  ReadStream patch;
  if (!openInput(&patch, patchName, bufferSize)) return kFailed;
  RunSums runSums;
  runSums.oldName = targetName;
  Job job{.targetName = targetName, .outputName = outputName, .patchName = patchName,
          .patch = &patch};
  job.runSums = &runSums;
  Fingerprint skipped;
  if (!readPatchHeader(&patch, patchName, &job.header) ||
      !readFingerprint(&patch, patchName, &skipped)) {
    return kFailed;
  }
  ReadStream target;
  if (!openInput(&target, targetName, bufferSize)) return kFailed;
  job.target = &target;
  WriteStream output;
  if (!openOutput(&output, outputName, targetName, bufferSize)) return kFailed;
  job.output = &output;

  // Declared after the streams, so that it detaches them before they go.
  ProofScope scope;
  if (proof != nullptr) {
    scope.pipeline = proof->pipeline;
    job.hashing = proof->pipeline;
    if (!attachRead(proof->pipeline, kTargetLane, &target) ||
        !attachWrite(proof->pipeline, kOutputLane, &output)) {
      noMemory();
      return kFailed;
    }
  }

  int64_t oldReadEnd = 0;
  if (!writeBody(&job, &oldReadEnd)) return kFailed;
  closeRead(&patch);
  // A delta's steps may have left the target anywhere before oldReadEnd.
  bool targetRead = proof == nullptr || ((!isDeltaHeader(job.header) ||
                                          seekTo(&target, oldReadEnd)) &&
                                         readToEnd(&target));
  if (!closeWrite(&output)) {
    diskFull(&job);
    return kFailed;
  }
  // The runs read back while the output was finished and flushed.
  if (!finishRunSums(&runSums, &job.sum.crc32c)) {
    consolePrintf(MSG_UNEXPECTED_EOF, targetName);
    return kFailed;
  }
  if (proof != nullptr) {
    PatchResult proved = checkProof(proof, &scope, targetName, targetRead);
    if (proved != PatchResult::Written) return proved;
  }
  consolePut("\n");
  if (sum != nullptr) *sum = job.sum;
  return PatchResult::Written;
}

bool applyPatch(const char* targetName, const char* outputName, const char* patchName,
                OutputSum* sum) {
  return applyPatchBuffered(targetName, outputName, patchName, kPatchBufferSize, sum);
}

PatchResult runPatchingPhase(const UpgradeInfo& info, std::vector<OutputSum>* sums,
                             const ChecksumList* checksums) {
  sums->clear();
  // The lanes start only when there is something to prove, so that a run
  // without checksums stays one thread.
  HashPipeline pipeline;
  bool proving = checksums != nullptr && !info.entries.empty();
  bool started = proving && startHashing(&pipeline, kProofLanes);
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const FileEntry& e = info.entries[i];
    if (interrupted()) return PatchResult::Failed;
    consolePrintf(MSG_PATCHING, e.targetName);
    OutputSum sum;
    PatchResult result = PatchResult::Failed;
    if (proving && !started) {
      noMemory();
    } else {
      PatchProof proof{&pipeline, proving ? &checksums->entries[i] : nullptr,
                       &info.oldVersionLabel, &info.newVersionLabel};
      result = applyPatchProved(e.targetName, e.outputName, e.patchName, kPatchBufferSize, &sum,
                                proving ? &proof : nullptr);
    }
    if (result != PatchResult::Written) {
      if (!interrupted()) {
        consolePrintf(MSG_COULD_NOT_PATCH, e.targetName);
        consolePut(MSG_PATCH_FAILED);
      }
      // The output was created under exactly this name; a file that only
      // matches it in letter case is the user's.
      if (!deleteFileExactly(e.outputName) && !failureIsNothingToDelete()) {
        consoleErrorPrintf(MSG_REASON, e.outputName, failureReason().c_str());
      }
      return result;
    }
    sums->push_back(sum);
    consolePrintf(MSG_PATCHED, e.targetName);
  }
  return PatchResult::Written;
}
