#include "authoring/diff.h"

#include <cstring>
#include <vector>

#include "authoring/delta.h"
#include "patchdata/hashing.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace {

// Blocks of 64 KiB measured fastest here (256 KiB took twice as long: the
// buffers of a pair then no longer fit the processor's cache); a few of
// them are the whole of the memory a pair needs.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kSampleBufferSize = 4096;
constexpr size_t kTailChunk = 64 * 1024;
constexpr size_t kWordSize = sizeof(uint64_t);
// Room a draft of change records has before it must stay below half of the
// bytes compared, so that a few changes at the start do not stop it.
constexpr int64_t kDraftSlack = 64 * 1024;
constexpr uint32_t kPatchFileMode = 0644;

// The index of the first byte at or after `from` where a and b differ, or
// len when they agree to the end; compares a word at a time.
size_t nextDifference(const unsigned char* a, const unsigned char* b, size_t from, size_t len) {
  size_t i = from;
  while (i + kWordSize <= len) {
    uint64_t x, y;
    memcpy(&x, a + i, kWordSize);
    memcpy(&y, b + i, kWordSize);
    if (x != y) break;
    i += kWordSize;
  }
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

// The index of the first byte at or after `from` where a and b agree, or
// len when they differ to the end; a word at a time.
size_t nextAgreement(const unsigned char* a, const unsigned char* b, size_t from, size_t len) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = from;
  while (i + kWordSize <= len) {
    uint64_t x, y;
    memcpy(&x, a + i, kWordSize);
    memcpy(&y, b + i, kWordSize);
    uint64_t d = x ^ y;
    // The lowest set high bit marks the first zero byte of d exactly.
    uint64_t zero = (d - kOnes) & ~d & kHigh;
    if (zero != 0) return i + static_cast<size_t>(__builtin_ctzll(zero)) / 8;
    i += kWordSize;
  }
  while (i < len && a[i] != b[i]) ++i;
  return i;
}

// The count of positions in [0, len) where a and b differ, a word at a time.
size_t countDiffering(const unsigned char* a, const unsigned char* b, size_t len) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t n = 0, i = 0;
  for (; i + kWordSize <= len; i += kWordSize) {
    uint64_t x, y;
    memcpy(&x, a + i, kWordSize);
    memcpy(&y, b + i, kWordSize);
    uint64_t d = x ^ y;
    // The high bit of each byte of `nonzero` is set where the bytes differ;
    // the multiplication sums those bits in the top byte.
    uint64_t nonzero = (((d & kLow7) + kLow7) | d) & kHigh;
    n += static_cast<size_t>(((nonzero >> 7) * kOnes) >> 56);
  }
  for (; i < len; ++i) n += a[i] != b[i];
  return n;
}

// The index of the last position in [0, len) where a and b differ, or -1.
int64_t lastDifference(const unsigned char* a, const unsigned char* b, size_t len) {
  size_t i = len;
  while (i >= kWordSize) {
    uint64_t x, y;
    memcpy(&x, a + i - kWordSize, kWordSize);
    memcpy(&y, b + i - kWordSize, kWordSize);
    if (x != y) break;
    i -= kWordSize;
  }
  while (i > 0 && a[i - 1] == b[i - 1]) --i;
  return static_cast<int64_t>(i) - 1;
}

bool openFile(const std::string& path, size_t size, ReadStream* f, std::string* error) {
  if (!openRead(f, path.c_str(), StreamBuffer(size))) {
    *error = "cannot open " + path + " for reading: " + lastSystemError();
    return false;
  }
  if (!hasBuffer(f)) {
    *error = "not enough memory to read " + path;
    return false;
  }
  return true;
}

// Walks [0, limit) of two streams in step, handing each stretch that both
// have buffered to fn(oldBytes, newBytes, length, position) without copying.
template <typename Fn>
bool inStep(ReadStream* o, ReadStream* n, int64_t limit, const std::string& oldPath,
            const std::string& newPath, std::string* error, Fn fn) {
  int64_t pos = 0;
  while (pos < limit) {
    if (interruptSignal() != 0) {
      *error = "interrupted";
      return false;
    }
    size_t ao = fillRead(o);
    size_t an = fillRead(n);
    if (ao == 0 || an == 0) {
      *error = (ao == 0 ? oldPath : newPath) + " ended at offset " + std::to_string(pos) +
               " while it was read (has it changed?)";
      return false;
    }
    size_t k = ao < an ? ao : an;
    if (static_cast<int64_t>(k) > limit - pos) k = static_cast<size_t>(limit - pos);
    if (!fn(readSpan(o), readSpan(n), k, pos)) return false;
    consumeRead(o, k);
    consumeRead(n, k);
    pos += static_cast<int64_t>(k);
  }
  return true;
}

bool takeFingerprint(const std::string& oldPath, int64_t oldSize, Fingerprint* fingerprint,
                     std::string* error) {
  ReadStream f;
  if (!openFile(oldPath, kSampleBufferSize, &f, error)) return false;
  bool ok = computeFingerprint(oldSize, [&](int64_t offset) {
    return seekTo(&f, offset) ? readByte(&f) : -1;
  }, fingerprint);
  if (!ok) *error = "cannot read the fingerprint samples of " + oldPath;
  return ok;
}

bool atEnd(ReadStream* f) { return readByte(f) < 0 && !readFailed(f); }

// A new patch data file with its header and fingerprint written.
bool startPatch(const std::string& patchPath, const PairScan& scan, uint16_t mode,
                WriteStream* out, std::string* error) {
  if (!createNewFile(out, patchPath, kPatchFileMode, StreamBuffer(kBlockSize), error)) {
    *error = "cannot create " + patchPath + ": " + *error;
    return false;
  }
  PatchHeader header;
  memcpy(header.magic, kPatchMagic, sizeof header.magic);
  header.oldSize = static_cast<int32_t>(scan.oldSize);
  header.newSize = static_cast<int32_t>(scan.newSize);
  header.mode = mode;
  unsigned char headerBytes[kPatchHeaderSize];
  encodePatchHeader(header, headerBytes);
  writeBlock(out, headerBytes, sizeof headerBytes);
  writeBlock(out, scan.fingerprint.bytes, kFingerprintSize);
  return true;
}

void writeRecord(WriteStream* out, int32_t previous, const ChangeRecord& record) {
  unsigned char bytes[kMaxChangeRecordSize];
  writeBlock(out, bytes, encodeChangeRecordTo(previous, record, bytes));
}

// The closing record lies at oldSize, a position the patching never
// reaches; its value byte is read and has no effect.
void writeClosingRecord(WriteStream* out, int32_t previous, int64_t oldSize) {
  writeRecord(out, previous, ChangeRecord{static_cast<int32_t>(oldSize), 0});
}

// Copies the new file's bytes past oldSize, each XORed with 0xFE, and
// checks that the new file ends there; then flushes and closes.
bool finishPatch(ReadStream* n, const std::string& newPath, const std::string& patchPath,
                 int64_t tailLeft, WriteStream* out, Progress* progress, std::string* error) {
  unsigned char work[kTailChunk];
  while (tailLeft > 0) {
    size_t avail = fillRead(n);
    if (avail == 0) {
      *error = newPath + " ended inside its appended bytes (has it changed?)";
      abandonWrite(out);
      return false;
    }
    size_t k = avail < sizeof work ? avail : sizeof work;
    if (static_cast<int64_t>(k) > tailLeft) k = static_cast<size_t>(tailLeft);
    const unsigned char* b = readSpan(n);
    for (size_t i = 0; i < k; ++i) work[i] = b[i] ^ kTailMask;
    writeBlock(out, work, k);
    consumeRead(n, k);
    tailLeft -= static_cast<int64_t>(k);
    progressAdvance(progress, static_cast<int64_t>(k));
  }
  if (!atEnd(n)) {
    *error = newPath + " grew while it was read";
    abandonWrite(out);
    return false;
  }
  if (!closeNewFile(out)) {
    *error = "cannot write " + patchPath + ": " + lastSystemError();
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The change-record body, written during the scan while it is still smaller
// than the XOR body would be: most upgrades change little, and so need no
// second pass. The file is made at the first difference, so an unchanged
// pair costs no file at all. A draft whose records outweigh half of the
// bytes compared stops too, since the XOR body (or a delta) most likely
// wins then; should the records win after all, writePatch makes them in a
// second pass.
struct RecordsWhileScanning {
  const std::string& patchPath;
  const PairScan& scan;
  std::string* error;
  bool writing;
  WriteStream out{};
  bool created = false;
  int32_t previous = kFirstPrevious;
  int64_t records = 0;  // the body's size so far

  bool ensureCreated() {
    if (created) return true;
    created = startPatch(patchPath, scan, kModeRecords, &out, error);
    return created;
  }
  // Gives the body up, and its file if there is one.
  void stop() {
    if (created) {
      abandonWrite(&out);
      removeTree(patchPath);
      created = false;
    }
    writing = false;
  }
  // Counts the record of a byte that differs and writes it while writing.
  bool add(int32_t position, unsigned char value) {
    records += static_cast<int64_t>(changeRecordSize(previous, position));
    if (writing) {
      // The closing record still has to come, so at oldSize the XOR body
      // is already the smaller.
      if (records >= scan.oldSize || 2 * records > position + kDraftSlack) {
        stop();
      } else if (!ensureCreated()) {
        return false;
      } else {
        writeRecord(&out, previous, ChangeRecord{position, value});
      }
    }
    previous = position;
    return true;
  }
  // Counts the records of the bytes after the last one counted up to
  // `last`, which all differ: each is one position on from the one before.
  // Only while not writing.
  void addFollowing(int32_t last) {
    records += static_cast<int64_t>(last - previous) *
               static_cast<int64_t>(changeRecordSize(0, 1));
    previous = last;
  }
  // True once the XOR body is the smaller whatever follows.
  bool lost() const { return records >= scan.oldSize; }
  bool healthy() {
    if (!created || !writeFailed(&out)) return true;
    *error = "cannot write " + patchPath + ": " + lastSystemError();
    return false;
  }
};

}  // namespace

bool scanPair(const std::string& oldPath, const std::string& newPath, int64_t oldSize,
              int64_t newSize, const std::string& patchPath, PairScan* scan, bool* written,
              Progress* progress, std::string* error) {
  *scan = PairScan();
  *written = false;
  scan->oldSize = oldSize;
  scan->newSize = newSize;
  if (!takeFingerprint(oldPath, oldSize, &scan->fingerprint, error)) return false;
  ReadStream o, n;
  if (!openFile(oldPath, kBlockSize, &o, error) || !openFile(newPath, kBlockSize, &n, error)) {
    return false;
  }
  // A new file shorter than the old one has no positional body (only a
  // delta makes it); it is compared as far as it goes.
  bool shrinks = newSize < oldSize;
  int64_t common = shrinks ? newSize : oldSize;
  RecordsWhileScanning body{patchPath, *scan, error, oldSize > 0 && !shrinks};
  bool ok = inStep(&o, &n, common, oldPath, newPath, error,
                   [&](const unsigned char* a, const unsigned char* b, size_t len, int64_t base) {
                     if (body.lost()) {
                       // The records need no more counting: only the bytes
                       // that differ, for the summary.
                       scan->differing += static_cast<int64_t>(countDiffering(a, b, len));
                       int64_t last = lastDifference(a, b, len);
                       if (last >= 0) scan->lastChange = static_cast<int32_t>(base + last);
                       progressAdvance(progress, static_cast<int64_t>(len));
                       return true;
                     }
                     for (size_t i = nextDifference(a, b, 0, len); i < len;) {
                       // Unless the draft is written, a run of differing
                       // bytes is counted whole.
                       size_t e = body.writing ? i + 1 : nextAgreement(a, b, i + 1, len);
                       int32_t position = static_cast<int32_t>(base + static_cast<int64_t>(i));
                       if (!body.add(position, b[i])) return false;
                       int32_t last = static_cast<int32_t>(base + static_cast<int64_t>(e) - 1);
                       if (!body.writing) body.addFollowing(last);
                       scan->differing += static_cast<int64_t>(e - i);
                       if (scan->firstChange < 0) scan->firstChange = position;
                       scan->lastChange = last;
                       i = nextDifference(a, b, e, len);
                     }
                     progressAdvance(progress, static_cast<int64_t>(len));
                     return body.healthy();
                   });
  if (ok && !atEnd(shrinks ? &n : &o)) {
    *error = (shrinks ? newPath : oldPath) + " grew while it was read";
    ok = false;
  }
  if (!ok) {
    body.stop();
    return false;
  }
  if (shrinks) return true;
  int32_t closingAt = static_cast<int32_t>(oldSize);
  scan->recordBodySize =
      body.records + static_cast<int64_t>(changeRecordSize(body.previous, closingAt));
  bool unchanged = scan->differing == 0 && newSize == oldSize;
  if (!body.writing || unchanged || chosenMode(*scan) != kModeRecords) {
    body.stop();
    progressAdvance(progress, tailSize(*scan));
    return true;
  }
  if (!body.ensureCreated()) return false;
  writeClosingRecord(&body.out, body.previous, oldSize);
  if (!finishPatch(&n, newPath, patchPath, tailSize(*scan), &body.out, progress, error)) {
    removeTree(patchPath);
    return false;
  }
  *written = true;
  return true;
}

bool writePatch(const std::string& oldPath, const std::string& newPath, const PairScan& scan,
                const std::string& patchPath, Progress* progress, std::string* error) {
  ReadStream o, n;
  if (!openFile(oldPath, kBlockSize, &o, error) || !openFile(newPath, kBlockSize, &n, error)) {
    return false;
  }
  uint16_t mode = chosenMode(scan);
  std::vector<unsigned char> work(kBlockSize);
  WriteStream out;
  if (!startPatch(patchPath, scan, mode, &out, error)) return false;
  int32_t previous = kFirstPrevious;
  bool ok = inStep(&o, &n, scan.oldSize, oldPath, newPath, error,
                   [&](const unsigned char* a, const unsigned char* b, size_t len, int64_t base) {
                     if (mode == kModeXor) {
                       for (size_t i = 0; i < len; ++i) work[i] = a[i] ^ b[i];
                       writeBlock(&out, work.data(), len);
                     } else {
                       for (size_t i = nextDifference(a, b, 0, len); i < len;
                            i = nextDifference(a, b, i + 1, len)) {
                         ChangeRecord r{static_cast<int32_t>(base + static_cast<int64_t>(i)), b[i]};
                         writeRecord(&out, previous, r);
                         previous = r.offset;
                       }
                     }
                     progressAdvance(progress, static_cast<int64_t>(len));
                     if (writeFailed(&out)) *error = "cannot write " + patchPath + ": " + lastSystemError();
                     return !writeFailed(&out);
                   });
  if (!ok) return false;
  if (mode != kModeXor) writeClosingRecord(&out, previous, scan.oldSize);
  return finishPatch(&n, newPath, patchPath, tailSize(scan), &out, progress, error);
}

namespace {

// One self-check: the pair and the patch data file, read side by side.
struct SelfCheck {
  SelfCheck(const std::string& o, const std::string& n, const std::string& p, Progress* pr,
            std::string* e)
      : oldPath(o), newPath(n), patchPath(p), progress(pr), error(e) {}
  const std::string& oldPath;
  const std::string& newPath;
  const std::string& patchPath;
  Progress* progress;
  std::string* error;
  ReadStream o, n, p;
  PatchHeader header{};
  int64_t oldSize = 0, newSize = 0;

  bool fail(const std::string& what) {
    *error = "self-check of " + patchPath + " failed: " + what;
    return false;
  }
};

// The header and the fingerprint describe the pair.
bool checkPrefix(SelfCheck* c) {
  if (!streamSize(&c->o, &c->oldSize) || !streamSize(&c->n, &c->newSize)) {
    return c->fail("cannot take the sizes of the pair");
  }
  unsigned char headerBytes[kPatchHeaderSize];
  if (readBlock(&c->p, headerBytes, sizeof headerBytes) != sizeof headerBytes) {
    return c->fail("header cut short");
  }
  c->header = decodePatchHeader(headerBytes);
  if (!hasPatchMagic(c->header) && !isDeltaHeader(c->header)) return c->fail("wrong magic");
  if (c->header.oldSize != c->oldSize) return c->fail("oldSize is not the old file's size");
  if (c->header.newSize != c->newSize) return c->fail("newSize is not the new file's size");
  Fingerprint stored, expected;
  if (readBlock(&c->p, stored.bytes, kFingerprintSize) != kFingerprintSize) {
    return c->fail("fingerprint cut short");
  }
  if (!takeFingerprint(c->oldPath, c->oldSize, &expected, c->error)) return false;
  if (memcmp(stored.bytes, expected.bytes, kFingerprintSize) != 0) {
    return c->fail("fingerprint does not match the old file");
  }
  return true;
}

// A delta body makes the whole new file.
bool checkDelta(SelfCheck* c) {
  std::string problem;
  Progress* progress = c->progress;
  if (!checkDeltaBody(&c->p, c->patchPath, c->oldPath, c->newPath, c->oldSize, c->newSize,
                      [progress](int64_t n) { progressAdvance(progress, n); }, &problem)) {
    return c->fail(problem);
  }
  return true;
}

// The body applied to the old file gives the new file's first oldSize bytes.
bool checkBody(SelfCheck* c) {
  std::vector<unsigned char> body(kBlockSize);
  bool records = c->header.mode != kModeXor;
  ChangeRecord pending{kFirstPrevious, 0};
  bool applying = false;
  if (records) {
    if (!readChangeRecord(&c->p, kFirstPrevious, &pending)) {
      return c->fail("the body holds no complete record");
    }
    applying = changeRecordApplies(kFirstPrevious, pending.offset, c->header.oldSize);
  }
  std::string mismatch;
  auto differsAt = [&](int64_t position) {
    mismatch = "the patched file differs from the new file at offset " + std::to_string(position);
    return false;
  };
  bool ok = inStep(&c->o, &c->n, c->oldSize, c->oldPath, c->newPath, c->error,
                   [&](const unsigned char* a, const unsigned char* b, size_t len, int64_t base) {
                     progressAdvance(c->progress, static_cast<int64_t>(len));
                     if (!records) {
                       if (readBlock(&c->p, body.data(), len) != len) {
                         mismatch = "XOR body cut short";
                         return false;
                       }
                       for (size_t i = 0; i < len; ++i) {
                         if ((a[i] ^ body[i]) != b[i]) return differsAt(base + static_cast<int64_t>(i));
                       }
                       return true;
                     }
                     size_t cur = 0;
                     while (applying && pending.offset < base + static_cast<int64_t>(len)) {
                       size_t at = static_cast<size_t>(pending.offset - base);
                       size_t d = nextDifference(a, b, cur, at);
                       if (d < at) return differsAt(base + static_cast<int64_t>(d));
                       if (b[at] != pending.value) return differsAt(pending.offset);
                       cur = at + 1;
                       int32_t previous = pending.offset;
                       if (!readChangeRecord(&c->p, previous, &pending)) {
                         mismatch = "the body ends without a closing record";
                         return false;
                       }
                       applying = changeRecordApplies(previous, pending.offset, c->header.oldSize);
                     }
                     size_t d = nextDifference(a, b, cur, len);
                     if (d < len) return differsAt(base + static_cast<int64_t>(d));
                     return true;
                   });
  if (!ok) return mismatch.empty() ? false : c->fail(mismatch);
  return true;
}

// The tail gives the rest of the new file, and both files end there.
bool checkTail(SelfCheck* c) {
  int64_t tailLeft = c->newSize > c->oldSize ? c->newSize - c->oldSize : 0;
  int64_t position = c->oldSize;
  while (tailLeft > 0) {
    size_t ap = fillRead(&c->p);
    size_t an = fillRead(&c->n);
    if (ap == 0) return c->fail("tail cut short");
    if (an == 0) return c->fail(c->newPath + " ended early (has it changed?)");
    size_t k = ap < an ? ap : an;
    if (static_cast<int64_t>(k) > tailLeft) k = static_cast<size_t>(tailLeft);
    const unsigned char* t = readSpan(&c->p);
    const unsigned char* b = readSpan(&c->n);
    for (size_t i = 0; i < k; ++i) {
      if ((t[i] ^ kTailMask) != b[i]) {
        return c->fail("tail differs at offset " +
                       std::to_string(position + static_cast<int64_t>(i)));
      }
    }
    consumeRead(&c->p, k);
    consumeRead(&c->n, k);
    tailLeft -= static_cast<int64_t>(k);
    position += static_cast<int64_t>(k);
    progressAdvance(c->progress, static_cast<int64_t>(k));
  }
  if (!atEnd(&c->n)) return c->fail(c->newPath + " is longer than its size (has it changed?)");
  if (!atEnd(&c->p)) return c->fail("bytes follow the tail");
  return true;
}

}  // namespace

bool checkPatch(const std::string& oldPath, const std::string& newPath,
                const std::string& patchPath, Progress* progress, std::string* error) {
  SelfCheck c(oldPath, newPath, patchPath, progress, error);
  if (!openFile(oldPath, kBlockSize, &c.o, error) || !openFile(newPath, kBlockSize, &c.n, error) ||
      !openFile(patchPath, kBlockSize, &c.p, error)) {
    return false;
  }
  if (!checkPrefix(&c)) return false;
  if (isDeltaHeader(c.header)) return checkDelta(&c);
  return checkBody(&c) && checkTail(&c);
}

namespace {

// Detaches the pair from the pipeline before its streams go; digests not
// taken are thrown away, so that the next pair starts afresh.
struct Hashed {
  HashPipeline* pipeline;
  bool taken = false;
  ~Hashed() {
    if (!taken) {
      finishLane(pipeline, 0);
      finishLane(pipeline, 1);
    }
    detachAll(pipeline);
  }
};

}  // namespace

bool takeChecksums(const std::string& oldPath, const std::string& newPath,
                   HashPipeline* pipeline, EntryChecksums* sums, std::string* error) {
  ReadStream o, n;
  if (!openRead(&o, oldPath.c_str(), StreamBuffer(kBlockSize)) || !hasBuffer(&o) ||
      !openRead(&n, newPath.c_str(), StreamBuffer(kBlockSize)) || !hasBuffer(&n)) {
    *error = "cannot open " + oldPath + " or " + newPath + " for its checksums: " +
             lastSystemError();
    return false;
  }
  Hashed hashed{pipeline};
  if (!attachRead(pipeline, 0, &o) || !attachRead(pipeline, 1, &n)) {
    *error = "out of memory";
    return false;
  }
  bool more = true;
  while (more) {
    if (interruptSignal() != 0) {
      *error = "interrupted";
      return false;
    }
    size_t a = fillRead(&o), b = fillRead(&n);
    consumeRead(&o, a);
    consumeRead(&n, b);
    more = a > 0 || b > 0;
  }
  if (readFailed(&o) || readFailed(&n)) {
    *error = "cannot read " + oldPath + " or " + newPath + " for its checksums";
    return false;
  }
  bool oldInOrder = true, newInOrder = true;
  sums->oldSum = finishLane(pipeline, 0, &oldInOrder);
  sums->newSum = finishLane(pipeline, 1, &newInOrder);
  hashed.taken = true;
  if (!oldInOrder || !newInOrder) {
    *error = "the pair " + oldPath + " was not read in order for its checksums";
    return false;
  }
  return true;
}
