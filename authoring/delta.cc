#include "authoring/delta.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "patchdata/delta.h"
#include "patchdata/format.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace {

// Old files up to this size are suffix-sorted (about 25 MB/s and five bytes
// of memory per old byte); larger ones are matched through the hash.
constexpr int64_t kSuffixArrayLimit = 32 * 1024 * 1024;
// Matching: a new stretch starts where the best match beats the match at the
// current offset by more than this many bytes (bsdiff's rule).
constexpr int64_t kMatchAdvantage = 8;
// After 2^kSkipShift positions in a row without a usable match, the search
// skips a position more, up to kMaxSkip.
constexpr int kSkipShift = 12;
constexpr int64_t kMaxSkip = 63;
constexpr int64_t kGoodMatch = 32;
// The matching looks for an interrupt once every kInterruptCheckMask + 1
// searches.
constexpr int64_t kInterruptCheckMask = 0xFFFF;
// Where the current offset agrees exactly for kDiagonalRun bytes at the
// position searched, that agreement is taken as the match without asking
// the index: in a pair of releases most bytes lie at the offset of the
// bytes before them, and the index would mostly find the same bytes at far
// greater cost. (From 64 bytes on the deltas of the real releases measured
// are byte for byte those of a search at every position; at 16 and 32 a few
// bytes larger. Looking a few bytes further on for the agreement to resume
// made the libcrypto delta 45 % larger: tables of 24-byte entries agree
// with themselves a record away, which keeps the matching on a wrong
// offset.)
constexpr int64_t kDiagonalRun = 64;
// A new file is split into parts of at least this size, matched side by
// side by at most this many threads (with more, a part boundary now and
// then costs a few KiB on libcrypto). The count of parts depends on the
// file size alone, so that every machine makes the same delta.
constexpr int64_t kMinPartSize = 512 * 1024;
constexpr int64_t kMatchParts = 4;
// The hash matcher indexes every kHashStride-th old position by the hash of
// the kHashBytes bytes there; a match is found within kHashStride positions
// of where it begins, and the stretching finds the bytes before it.
constexpr int64_t kHashStride = 16;
constexpr int64_t kHashBytes = 16;
constexpr uint32_t kNoPosition = UINT32_MAX;
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
constexpr int kHashProbes = 4;
// The hash table is cut into this many regions, each probed within itself,
// so that threads fill them side by side. The old file is indexed
// kIndexStretch bytes at a time (that bounds the memory of the sorting), in
// kIndexParts parts. Filling a slot fetches it kPrefetchAhead entries
// before, since nearly every slot is a cache miss.
constexpr int kHashRegions = 16;
constexpr int kIndexParts = 16;
constexpr int kIndexThreads = 8;
constexpr int64_t kIndexStretch = 32 * 1024 * 1024;
constexpr size_t kPrefetchAhead = 8;
constexpr int kSlotShift = 32;
constexpr uint64_t kPositionMask = (uint64_t{1} << kSlotShift) - 1;
// Compression: a frame of up to kWholeFrame bytes is compressed whole at
// the best level, knowing its size; a larger one as a stream at a faster
// level, since level 19 takes about a second for each 4 MiB it gets.
constexpr int kWholeFrameLevel = 19;
constexpr int kStreamLevel = 9;
constexpr size_t kWholeFrame = 4 * 1024 * 1024;
constexpr size_t kStageSize = 128 * 1024;
constexpr size_t kProbeSize = 128 * 1024;
constexpr int kProbeLevel = 3;
constexpr double kIncompressible = 0.97;  // compressed to more than this share
constexpr int kBuckets = 256 * 257 + 1;  // first byte, then second byte or none
constexpr int kByteValues = 256;
constexpr size_t kReadBufferSize = 1 << 20;
constexpr size_t kCompareBufferSize = 128 * 1024;
constexpr uint32_t kPatchFileMode = 0644;

int64_t matchLength(const unsigned char* a, int64_t an, const unsigned char* b, int64_t bn) {
  int64_t n = std::min(an, bn);
  int64_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + __builtin_ctzll(x ^ y) / 8;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The count of positions k in [from, to) where old[k + offset] == nw[k],
// positions outside the old file counting as different; a word at a time.
int64_t countEqual(const unsigned char* old, int64_t oldSize, const unsigned char* nw,
                   int64_t from, int64_t to, int64_t offset) {
  from = std::max(from, -offset);
  to = std::min(to, oldSize - offset);
  int64_t n = 0, k = from;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (; k + 8 <= to; k += 8) {
    uint64_t x, y;
    memcpy(&x, old + k + offset, 8);
    memcpy(&y, nw + k, 8);
    uint64_t d = x ^ y;
    // The high bit of each byte of `nonzero` is set where the bytes differ;
    // the multiplication sums those bits in the top byte.
    uint64_t nonzero = (((d & kLow7) + kLow7) | d) & kHigh;
    n += 8 - static_cast<int64_t>(((nonzero >> 7) * kOnes) >> 56);
  }
  for (; k < to; ++k) n += old[k + offset] == nw[k];
  return n;
}

// An index of the old file is made the first time it is searched: where the
// new file keeps to the offsets of the old one, no search is needed.
struct LazyBuild {
  std::once_flag once;
  bool failed = false;
};

// The longest match of new bytes in the old file, through its suffix array.
struct SuffixMatcher {
  const unsigned char* old;
  int64_t oldSize;
  std::vector<int32_t> order;    // old positions in suffix order
  std::vector<int32_t> buckets;  // the start in `order` of each two-byte key
  mutable LazyBuild lazy;

  SuffixMatcher(const unsigned char* o, int64_t n) : old(o), oldSize(n) {}
  static int key(const unsigned char* p, int64_t n) {
    return p[0] * (kByteValues + 1) + (n > 1 ? p[1] + 1 : 0);
  }
  void build() {
    order.resize(static_cast<size_t>(oldSize));
    if (oldSize > 0 &&
        divsufsort(old, order.data(), static_cast<saidx_t>(oldSize)) != 0) {
      lazy.failed = true;
      return;
    }
    buckets.assign(kBuckets + 1, 0);
    // A key's count is the same over the positions in file order, which is
    // much faster to walk than suffix order.
    for (int64_t p = 0; p < oldSize; ++p) ++buckets[key(old + p, oldSize - p) + 1];
    for (int k = 0; k < kBuckets; ++k) buckets[k + 1] += buckets[k];
  }
  int64_t find(const unsigned char* q, int64_t n, int64_t* pos) const {
    *pos = 0;
    if (n == 0 || oldSize == 0) return 0;
    std::call_once(lazy.once, [this] { const_cast<SuffixMatcher*>(this)->build(); });
    if (lazy.failed) return 0;
    int64_t lo, hi;  // [lo, hi) of suffixes sharing the longest known prefix
    int first = q[0] * (kByteValues + 1);
    if (n > 1 && buckets[first + q[1] + 1] < buckets[first + q[1] + 2]) {
      lo = buckets[first + q[1] + 1];
      hi = buckets[first + q[1] + 2];
    } else {
      lo = buckets[first];
      hi = buckets[first + kByteValues + 1];
      if (lo == hi) return 0;
    }
    --hi;
    // Binary search that remembers how far the bounds agree with q: every
    // suffix between them agrees at least as far as the lesser of the two,
    // so comparisons start there instead of at the first byte.
    int64_t a = matchLength(old + order[lo], oldSize - order[lo], q, n);
    int64_t b = matchLength(old + order[hi], oldSize - order[hi], q, n);
    while (hi - lo >= 2) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t p = order[mid];
      int64_t k = std::min(a, b);
      k += matchLength(old + p + k, oldSize - p - k, q + k, n - k);
      // The suffix sorts before q when it ends first or has the lower byte.
      bool before = k < n && (p + k == oldSize || old[p + k] < q[k]);
      if (k == n || !before) {
        hi = mid;
        b = k;
      } else {
        lo = mid;
        a = k;
      }
    }
    *pos = a > b ? order[lo] : order[hi];
    return std::max(a, b);
  }
};

// Runs work(i) for every i in [0, n), on up to kIndexThreads threads; the
// ones that no thread can be had for run here.
template <typename Work>
void inParallel(int n, Work work) {
  const int stride = std::min(
      n, static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                               kIndexThreads)));
  auto share = [&](int t) {
    for (int i = t; i < n; i += stride) work(i);
  };
  std::vector<std::thread> workers;
  int started = 1;
  try {
    for (; started < stride; ++started) workers.emplace_back(share, started);
  } catch (const std::system_error&) {
    // The shares of the threads that could not be had fall to this one.
  }
  for (int t = started; t < stride; ++t) share(t);
  share(0);
  for (std::thread& t : workers) t.join();
}

// A match through a table of sampled old positions: not always the longest,
// but found in constant time.
struct HashMatcher {
  const unsigned char* old;
  int64_t oldSize;
  std::unique_ptr<uint32_t[]> table;
  uint64_t mask = 0;        // of a slot number
  uint64_t regionMask = 0;  // of a slot's place in its region
  int shift = 0;
  mutable LazyBuild lazy;

  HashMatcher(const unsigned char* o, int64_t n) : old(o), oldSize(n) {}
  static uint64_t hash(const unsigned char* p) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    return ((a * kHashMultiplier) ^ b) * kHashMultiplier;
  }
  uint64_t slotOf(const unsigned char* p) const { return hash(p) >> shift & mask; }
  int regionOf(uint64_t slot) const { return static_cast<int>(slot / (regionMask + 1)); }
  // Probing goes round within the slot's region.
  uint64_t nextSlot(uint64_t slot) const {
    return (slot & ~regionMask) | ((slot + 1) & regionMask);
  }
  // Only the first kHashProbes slots from its own are ever searched for a
  // position, so one that finds them taken is left out: old files of
  // repeated bytes would otherwise take time quadratic in their size.
  void insert(uint64_t slot, uint32_t position) {
    for (int probes = 0; probes < kHashProbes; ++probes) {
      if (table[slot] == kNoPosition) {
        table[slot] = position;
        return;
      }
      slot = nextSlot(slot);
    }
  }
  // The old file is indexed a stretch at a time: threads sort the sampled
  // positions of their parts of the stretch by region, then each region is
  // filled by one thread, in file order, so the table does not depend on the
  // count of threads. An entry holds its slot above its position.
  void build() {
    uint64_t entries = static_cast<uint64_t>(oldSize / kHashStride) * 2;
    uint64_t size = kHashRegions;
    while (size < entries) size <<= 1;
    table.reset(new uint32_t[size]);
    mask = size - 1;
    regionMask = size / kHashRegions - 1;
    shift = 64 - __builtin_ctzll(size);
    int64_t last = oldSize - kHashBytes;  // the last position with a full hash
    std::vector<uint64_t> sorted[kIndexParts][kHashRegions];
    for (int64_t from = 0; from <= last; from += kIndexStretch) {
      int64_t to = std::min(from + kIndexStretch, last + 1);
      inParallel(kIndexParts, [&](int part) {
        int64_t begin = from + (to - from) * part / kIndexParts / kHashStride * kHashStride;
        int64_t end = from + (to - from) * (part + 1) / kIndexParts / kHashStride * kHashStride;
        if (part == kIndexParts - 1) end = to;
        for (std::vector<uint64_t>& v : sorted[part]) v.clear();
        for (int64_t p = begin; p < end; p += kHashStride) {
          uint64_t slot = slotOf(old + p);
          sorted[part][regionOf(slot)].push_back(slot << kSlotShift | static_cast<uint64_t>(p));
        }
      });
      inParallel(kHashRegions, [&](int region) {
        if (from == 0) {
          std::fill(&table[region * (regionMask + 1)], &table[(region + 1) * (regionMask + 1)],
                    kNoPosition);
        }
        for (const auto& part : sorted) {
          const std::vector<uint64_t>& v = part[region];
          for (size_t i = 0; i < v.size(); ++i) {
            if (i + kPrefetchAhead < v.size()) {
              __builtin_prefetch(&table[v[i + kPrefetchAhead] >> kSlotShift], 1);
            }
            insert(v[i] >> kSlotShift, static_cast<uint32_t>(v[i] & kPositionMask));
          }
        }
      });
    }
    if (last < 0) std::fill(&table[0], &table[size], kNoPosition);
  }
  int64_t find(const unsigned char* q, int64_t n, int64_t* pos) const {
    *pos = 0;
    if (n < kHashBytes || oldSize < kHashBytes) return 0;
    std::call_once(lazy.once, [this] { const_cast<HashMatcher*>(this)->build(); });
    uint64_t slot = slotOf(q);
    int64_t best = 0;
    // Probe the run of this hash's slots; its first few entries suffice.
    for (int probes = 0; probes < kHashProbes && table[slot] != kNoPosition; ++probes) {
      int64_t p = table[slot];
      int64_t len = matchLength(old + p, oldSize - p, q, n);
      if (len > best) {
        best = len;
        *pos = p;
      }
      slot = nextSlot(slot);
    }
    return best >= kHashBytes ? best : 0;
  }
};

// One frame compressed as its bytes arrive. Bytes are gathered up to
// kWholeFrame first: a frame that ends before that is compressed knowing
// its size, which lets zstd choose its parameters for that size.
struct Compressor {
  ZSTD_CCtx* z = nullptr;
  std::string* out;
  std::vector<unsigned char> stage;
  bool streaming = false;
  bool failed = false;
  int windowLog;

  Compressor(std::string* o, int log) : out(o), windowLog(log) {
    z = ZSTD_createCCtx();
    if (z == nullptr) {
      failed = true;
      return;
    }
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, kWholeFrameLevel);
    ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
    stage.reserve(kStageSize);
  }
  ~Compressor() { ZSTD_freeCCtx(z); }
  void compress(ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{stage.data(), stage.size(), 0};
    for (;;) {
      size_t before = out->size();
      out->resize(before + ZSTD_CStreamOutSize());
      ZSTD_outBuffer o{out->data() + before, ZSTD_CStreamOutSize(), 0};
      size_t r = ZSTD_compressStream2(z, &o, &in, mode);
      out->resize(before + o.pos);
      if (ZSTD_isError(r)) {
        failed = true;
        return;
      }
      bool done = mode == ZSTD_e_end ? r == 0 : in.pos == in.size;
      if (done) break;
    }
    stage.clear();
  }
  void put(const unsigned char* p, size_t n) {
    if (failed) return;
    size_t limit = streaming ? kStageSize : kWholeFrame;
    while (n > 0) {
      size_t k = std::min(n, limit - stage.size());
      stage.insert(stage.end(), p, p + k);
      p += k;
      n -= k;
      if (stage.size() == limit) {
        if (!streaming) {
          ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel,
                                 compressible() ? kStreamLevel : kProbeLevel);
        }
        streaming = true;
        limit = kStageSize;
        compress(ZSTD_e_continue);
        if (failed) return;
      }
    }
  }
  void varint(uint32_t v) {
    unsigned char b[kMaxVarintBytes];
    size_t n = 0;
    appendVarint(v, b, &n);
    put(b, n);
  }
  void putRun(int64_t n) {
    unsigned char b = kRunContinues;
    for (; n >= kRunContinues; n -= kRunContinues) put(&b, 1);
    b = static_cast<unsigned char>(n);
    put(&b, 1);
  }
  // Level 19 takes as long over bytes that do not compress (new random
  // data, already compressed files) as over any others, for nothing: a
  // frame whose first block hardly shrinks at a fast level gets that level.
  bool compressible() const {
    size_t n = std::min(stage.size(), kProbeSize);
    std::vector<unsigned char> probe(ZSTD_compressBound(n));
    size_t r = ZSTD_compress(probe.data(), probe.size(), stage.data(), n, kProbeLevel);
    return ZSTD_isError(r) || static_cast<double>(r) < kIncompressible * static_cast<double>(n);
  }
  void finish() {
    if (failed) return;
    if (!streaming) {
      if (!compressible()) ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, kProbeLevel);
      ZSTD_CCtx_setPledgedSrcSize(z, stage.size());
      // A frame no larger than the window needs no window of its own:
      // zstd then sizes everything for the frame, which compresses better.
      if (stage.size() <= (size_t{1} << windowLog)) ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, 0);
    }
    compress(ZSTD_e_end);
  }
};

struct Writer {
  const unsigned char* old;
  const unsigned char* nw;
  std::unique_ptr<Compressor> frames[kDeltaFrames];
  int64_t cursor = 0;  // the decoder's old position after the last step
  DeltaBody* body;

  Writer(const unsigned char* o, const unsigned char* n, DeltaBody* b)
      : old(o), nw(n), body(b) {
    for (int i = 0; i < kDeltaFrames; ++i) {
      int windowLog =
          i == kValueFrame || i == kInsertFrame ? kDeltaWindowLog : kDeltaNumberWindowLog;
      frames[i] = std::make_unique<Compressor>(&b->frames[i], windowLog);
    }
  }
  bool failed() const {
    for (const auto& f : frames) {
      if (f->failed) return true;
    }
    return false;
  }
  // The runs carry on from one step's added stretch into the next one's.
  int64_t zeroRun = 0;
  int64_t valueRun = 0;
  bool inValues = false;
  int64_t lastValueRun = 0;
  void endRuns() {
    frames[kGapFrame]->putRun(lastValueRun + zeroRun);
    frames[kValueRunFrame]->putRun(valueRun);
    lastValueRun = valueRun;
    zeroRun = valueRun = 0;
    inValues = false;
  }
  // The frames are compressed side by side: most of each is compressed
  // only here, when its size is known.
  void finish() {
    if (zeroRun + valueRun > 0) endRuns();
    std::vector<std::thread> workers;
    try {
      for (auto& f : frames) workers.emplace_back([&f] { f->finish(); });
    } catch (const std::system_error&) {
      // No thread to be had: the rest are compressed here, one by one.
      for (size_t i = workers.size(); i < kDeltaFrames; ++i) frames[i]->finish();
    }
    for (std::thread& t : workers) t.join();
  }

  // A step: `add` new bytes at newPos made from old bytes at oldPos, then
  // `insert` new bytes as they are.
  void step(int64_t oldPos, int64_t newPos, int64_t add, int64_t insert) {
    if (add + insert == 0) return;
    Compressor& steps = *frames[kStepFrame];
    steps.varint(zigzag(static_cast<int32_t>(oldPos - cursor)));
    steps.varint(static_cast<uint32_t>(add));
    steps.varint(static_cast<uint32_t>(insert));
    const unsigned char* o = old + oldPos;
    const unsigned char* n = nw + newPos;
    unsigned char diff[kStageSize];
    int64_t i = 0;
    while (i < add) {
      if (!inValues) {
        int64_t z = matchLength(o + i, add - i, n + i, add - i);
        zeroRun += z;
        i += z;
        inValues = i < add;
        continue;
      }
      int64_t e = i;
      while (e < add && o[e] != n[e]) ++e;
      for (int64_t k = i; k < e;) {
        size_t m = static_cast<size_t>(std::min<int64_t>(e - k, kStageSize));
        for (size_t j = 0; j < m; ++j) diff[j] = static_cast<unsigned char>(n[k + j] - o[k + j]);
        frames[kValueFrame]->put(diff, m);
        k += static_cast<int64_t>(m);
      }
      valueRun += e - i;
      i = e;
      if (i < add) endRuns();  // an agreeing byte: the next zero run starts
    }
    frames[kInsertFrame]->put(n + add, static_cast<size_t>(insert));
    cursor = oldPos + add;
    ++body->steps;
    body->addedBytes += add;
    body->insertedBytes += insert;
  }
};

// The matching of the suffix-sorting method over any matcher, in its steps.
// `len` and `pos` are the last match found at `scan`; the last step made
// started at lastScan in the new file and lastPos in the old one.
template <typename Matcher>
struct Matching {
  const Matcher& m;
  const unsigned char* old;
  int64_t oldSize;
  const unsigned char* nw;
  int64_t newSize;
  int64_t end;
  int64_t scan, len = 0, pos = 0, lastScan, lastPos, lastOffset;
  // Searches in a row that found no usable match. Where nothing matches for
  // long (data that is new, or changed throughout), positions are skipped
  // more and more; the backward stretch of the next match finds where it
  // really began. The hash matcher needs an odd step to meet every sampled
  // position of a matching stretch.
  int64_t misses = 0;
  int64_t searches = 0;
  bool interrupted = false;

  // A part after the first starts as if the old file lay where the new one
  // does, the offset of most bytes in a pair of releases.
  Matching(const Matcher& matcher, const unsigned char* o, int64_t on, const unsigned char* n,
           int64_t nn, int64_t begin, int64_t e)
      : m(matcher), old(o), oldSize(on), nw(n), newSize(nn), end(e), scan(begin),
        lastScan(begin), lastPos(std::min(begin, on)), lastOffset(lastPos - begin) {}

  int64_t skip() { return std::min(kMaxSkip, 1 + (misses++ >> kSkipShift)) | 1; }
  bool onDiagonal(int64_t k) const {
    return k + lastOffset >= 0 && k + lastOffset < oldSize && old[k + lastOffset] == nw[k];
  }
  int64_t diagonalRun(int64_t k) const {
    int64_t o = k + lastOffset;
    if (o < 0 || o >= oldSize) return 0;
    return matchLength(old + o, oldSize - o, nw + k, newSize - k);
  }

  // When the current offset agrees for kDiagonalRun bytes at scan, and no
  // match found before reaches past that agreement, takes the agreement as
  // the match at scan.
  bool followDiagonal(int64_t scsc) {
    int64_t run = diagonalRun(scan);
    if (run < kDiagonalRun || scsc > scan + run) return false;
    len = run;
    pos = scan + lastOffset;
    return true;
  }

  // From the end of the last match on, finds the next match that either
  // goes on at the current offset or beats it by more than kMatchAdvantage
  // bytes; returns how many bytes of that match the current offset has.
  int64_t search() {
    int64_t oldScore = 0;
    int64_t scsc = scan = std::min(scan + len, end);
    while (scan < end) {
      if ((++searches & kInterruptCheckMask) == 0 && interruptSignal() != 0) {
        interrupted = true;
        break;
      }
      if (!followDiagonal(scsc)) len = m.find(nw + scan, newSize - scan, &pos);
      if (scsc < scan + len) {
        oldScore += countEqual(old, oldSize, nw, scsc, scan + len, lastOffset);
        scsc = scan + len;
      }
      if ((len == oldScore && len != 0) || len > oldScore + kMatchAdvantage) break;
      // Skipped bytes still count against the current offset.
      int64_t until = std::min(end, scan + skip());
      for (; scan < until; ++scan) {
        if (onDiagonal(scan)) --oldScore;
      }
    }
    return oldScore;
  }

  // How far the last match stretches forward: as far as more than half of
  // the bytes agree. 2 * agreeing - length rises over a run of agreeing
  // bytes and falls over the others, so its best is at the end of a run.
  int64_t stretchForward() const {
    int64_t s = 0, best = 0, forward = 0;
    int64_t reach = std::min(scan - lastScan, oldSize - lastPos);
    for (int64_t i = 0; i < reach;) {
      int64_t run = matchLength(old + lastPos + i, reach - i, nw + lastScan + i, reach - i);
      if (run == 0) {
        ++i;
        continue;
      }
      s += run;
      i += run;
      if (s * 2 - i > best * 2 - forward) {
        best = s;
        forward = i;
      }
    }
    return forward;
  }

  // How far this match stretches backward, by the same rule.
  int64_t stretchBackward() const {
    if (scan >= end) return 0;
    int64_t s = 0, best = 0, back = 0;
    for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
      if (old[pos - i] == nw[scan - i]) ++s;
      if (s * 2 - i > best * 2 - back) {
        best = s;
        back = i;
      }
    }
    return back;
  }

  // Where the two stretches overlap, the bytes go to the one that agrees
  // with more of them.
  void splitOverlap(int64_t* forward, int64_t* back) const {
    if (lastScan + *forward <= scan - *back) return;
    int64_t overlap = (lastScan + *forward) - (scan - *back);
    int64_t s = 0, best = 0, keep = 0;
    for (int64_t i = 0; i < overlap; ++i) {
      if (nw[lastScan + *forward - overlap + i] == old[lastPos + *forward - overlap + i]) ++s;
      if (nw[scan - *back + i] == old[pos - *back + i]) --s;
      if (s > best) {
        best = s;
        keep = i + 1;
      }
    }
    *forward += keep - overlap;
    *back -= keep;
  }
};

// Steps over new bytes [begin, end) go to emit(oldPos, newPos, add, insert),
// which stops the matching by returning false; matches may reach past end.
template <typename Matcher, typename Emit>
bool match(const Matcher& m, const unsigned char* old, int64_t oldSize, const unsigned char* nw,
           int64_t newSize, int64_t begin, int64_t end, Emit emit) {
  Matching<Matcher> g(m, old, oldSize, nw, newSize, begin, end);
  while (g.scan < end) {
    int64_t oldScore = g.search();
    if (g.interrupted) return false;
    if (g.len == oldScore && g.scan != end) {
      // The current offset goes on matching; a short stretch of that is
      // still a miss.
      if (g.len >= kGoodMatch) {
        g.misses = 0;
      } else {
        g.len = std::min(std::max(g.len, g.skip()), end - g.scan);
      }
      continue;
    }
    g.misses = 0;
    int64_t forward = g.stretchForward();
    int64_t back = g.stretchBackward();
    g.splitOverlap(&forward, &back);
    if (getenv("DBG")) fprintf(stderr, "step old %ld new %ld add %ld ins %ld | scan %ld pos %ld len %ld\n", g.lastPos, g.lastScan, forward, (g.scan - back) - (g.lastScan + forward), g.scan, g.pos, g.len);
    if (!emit(g.lastPos, g.lastScan, forward, (g.scan - back) - (g.lastScan + forward))) {
      return false;
    }
    g.lastScan = g.scan - back;
    g.lastPos = g.pos - back;
    g.lastOffset = g.pos - g.scan;
  }
  return true;
}

struct Step {
  int64_t oldPos, newPos, add, insert;
};

// The matching of a new file of some size split into parts, matched side by
// side: the index is searched by all of them at once. Each part starts
// afresh at offset 0, which costs a step or two at its start. The steps
// then go to `write` in order. False when `write` stopped it, or with
// *error set when no memory could be had.
template <typename Matcher, typename Write>
bool matchInParts(const Matcher& m, const unsigned char* old, int64_t oldSize,
                  const unsigned char* nw, int64_t newSize, Write write, std::string* error) {
  int64_t parts = std::clamp<int64_t>(newSize / kMinPartSize, 1, kMatchParts);
  if (parts == 1) return match(m, old, oldSize, nw, newSize, 0, newSize, write);
  std::vector<std::vector<Step>> steps(static_cast<size_t>(parts));
  std::vector<char> failed(static_cast<size_t>(parts), 0);
  std::vector<std::thread> workers;
  auto run = [&](int64_t i) {
    try {
      std::vector<Step>& out = steps[static_cast<size_t>(i)];
      match(m, old, oldSize, nw, newSize, newSize * i / parts, newSize * (i + 1) / parts,
            [&out](int64_t o, int64_t n, int64_t a, int64_t ins) {
              out.push_back({o, n, a, ins});
              return true;
            });
    } catch (const std::bad_alloc&) {
      failed[static_cast<size_t>(i)] = 1;
    }
  };
  int64_t threads = std::min<int64_t>(parts, std::thread::hardware_concurrency());
  try {
    for (int64_t i = 1; i < threads; ++i) workers.emplace_back(run, i);
  } catch (const std::system_error&) {
    // Fewer threads: the parts without one are matched here.
  }
  for (int64_t i = static_cast<int64_t>(workers.size()) + 1; i < parts; ++i) run(i);
  run(0);
  for (std::thread& t : workers) t.join();
  for (char f : failed) {
    if (f) {
      *error = "out of memory for matching";
      return false;
    }
  }
  for (const std::vector<Step>& part : steps) {
    for (const Step& st : part) {
      if (!write(st.oldPos, st.newPos, st.add, st.insert)) return false;
    }
  }
  return true;
}

void putLe32(uint32_t v, char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

int64_t DeltaBody::size() const {
  int64_t n = static_cast<int64_t>(kDeltaTableSize);
  for (const std::string& f : frames) n += static_cast<int64_t>(f.size());
  return n;
}

std::string deltaTable(const DeltaBody& body) {
  std::string t(kDeltaTableSize, '\0');
  for (int i = 0; i < kDeltaFrames - 1; ++i) {
    putLe32(static_cast<uint32_t>(body.frames[i].size()), t.data() + 4 * i);
  }
  return t;
}

bool encodeDelta(const unsigned char* oldData, int64_t oldSize, const unsigned char* newData,
                 int64_t newSize, int64_t limit, DeltaBody* body, std::string* error) {
  *body = DeltaBody();
  error->clear();
  auto w = std::make_unique<Writer>(oldData, newData, body);
  if (w->failed()) {
    *error = "out of memory for the compressor";
    return false;
  }
  auto write = [&](int64_t oldPos, int64_t newPos, int64_t add, int64_t insert) {
    w->step(oldPos, newPos, add, insert);
    return !w->failed() && body->size() <= limit && interruptSignal() == 0;
  };
  bool fits;
  try {
    if (oldSize <= kSuffixArrayLimit) {
      SuffixMatcher m(oldData, oldSize);
      body->suffixSorted = true;
      fits = matchInParts(m, oldData, oldSize, newData, newSize, write, error);
      if (m.lazy.failed) *error = "suffix sorting failed";
    } else {
      HashMatcher m(oldData, oldSize);
      fits = matchInParts(m, oldData, oldSize, newData, newSize, write, error);
    }
    if (!error->empty()) return false;
  } catch (const std::bad_alloc&) {
    *error = "out of memory for matching";
    return false;
  }
  if (interruptSignal() != 0) {
    *error = "interrupted";
    return false;
  }
  if (fits) w->finish();
  if (w->failed()) {
    *error = "the compressor failed";
    return false;
  }
  return fits && body->size() <= limit;
}

bool makeDeltaPatch(const std::string& oldPath, const std::string& newPath, int64_t oldSize,
                    int64_t newSize, const Fingerprint& fingerprint, int64_t limit,
                    const std::string& patchPath, DeltaBody* body, bool* made,
                    std::string* error) {
  *made = false;
  FileView oldData, newData;
  if (!viewFile(oldPath, oldSize, &oldData, error) ||
      !viewFile(newPath, newSize, &newData, error)) {
    return false;
  }
  int64_t bodyLimit = limit - static_cast<int64_t>(kPatchPrefixSize) - 1;
  if (bodyLimit < static_cast<int64_t>(kDeltaTableSize)) return true;
  error->clear();
  if (!encodeDelta(oldData.data, oldSize, newData.data, newSize, bodyLimit, body, error)) {
    if (!error->empty() && interruptSignal() == 0) {
      *error = "cannot make the delta of " + newPath + ": " + *error;
    }
    return error->empty();
  }
  PatchHeader header;
  memcpy(header.magic, kDeltaMagic, sizeof header.magic);
  header.oldSize = static_cast<int32_t>(oldSize);
  header.newSize = static_cast<int32_t>(newSize);
  header.mode = kDeltaLayout;
  unsigned char headerBytes[kPatchHeaderSize];
  encodePatchHeader(header, headerBytes);
  WriteStream out;
  if (!createNewFile(&out, patchPath, kPatchFileMode, StreamBuffer(kReadBufferSize), error)) {
    *error = "cannot create " + patchPath + ": " + *error;
    return false;
  }
  std::string table = deltaTable(*body);
  writeBlock(&out, headerBytes, sizeof headerBytes);
  writeBlock(&out, fingerprint.bytes, kFingerprintSize);
  writeBlock(&out, table.data(), table.size());
  for (const std::string& f : body->frames) writeBlock(&out, f.data(), f.size());
  if (!closeNewFile(&out)) {
    *error = "cannot write " + patchPath + ": " + lastSystemError();
    return false;
  }
  *made = true;
  return true;
}

bool checkDeltaBody(ReadStream* patch, const std::string& patchPath,
                    const std::string& oldPath, const std::string& newPath, int64_t oldSize,
                    int64_t newSize, const std::function<void(int64_t)>& advance,
                    std::string* error) {
  ReadStream oldFile, newFile;
  if (!openRead(&oldFile, oldPath.c_str(), StreamBuffer(kCompareBufferSize)) ||
      !openRead(&newFile, newPath.c_str(), StreamBuffer(kCompareBufferSize)) ||
      !hasBuffer(&oldFile) || !hasBuffer(&newFile)) {
    *error = "cannot open the pair of " + newPath + ": " + lastSystemError();
    return false;
  }
  int64_t at = 0;
  std::string mismatch;
  auto compare = [&](const unsigned char* bytes, size_t n) {
    while (n > 0) {
      size_t have = fillRead(&newFile);
      if (have == 0) {
        mismatch = "the delta makes more bytes than " + newPath + " holds";
        return false;
      }
      size_t k = std::min(have, n);
      const unsigned char* expected = readSpan(&newFile);
      if (memcmp(bytes, expected, k) != 0) {
        size_t i = static_cast<size_t>(matchLength(bytes, static_cast<int64_t>(k), expected,
                                                   static_cast<int64_t>(k)));
        mismatch = "the patched file differs from the new file at offset " +
                   std::to_string(at + static_cast<int64_t>(i));
        return false;
      }
      consumeRead(&newFile, k);
      bytes += k;
      n -= k;
      at += static_cast<int64_t>(k);
    }
    return true;
  };
  DeltaStats stats;
  DeltaJob job{oldPath.c_str(), "", patchPath.c_str(), patch, &oldFile, nullptr,
               oldSize, newSize, advance, compare, &stats};
  DeltaResult r = decodeDelta(&job);
  if (r == DeltaResult::kCheckFailed) {
    *error = mismatch;
  } else if (r == DeltaResult::kTargetEnded) {
    *error = oldPath + " ended while it was read (has it changed?)";
  } else if (r != DeltaResult::kDone) {
    *error = std::string("the delta body does not decode: ") + stats.problem + " (" +
             deltaFrameName(stats.failedFrame) + ")";
  } else if (readByte(&newFile) >= 0) {
    *error = newPath + " is longer than what the delta makes";
  } else {
    return true;
  }
  return false;
}
