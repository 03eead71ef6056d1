#include "authoring/delta.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "patchdata/delta.h"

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
// The hash matcher indexes every kHashStride-th old position by the hash of
// the kHashBytes bytes there; a match is found within kHashStride positions
// of where it begins, and the stretching finds the bytes before it.
constexpr int64_t kHashStride = 16;
constexpr int64_t kHashBytes = 16;
constexpr uint32_t kNoPosition = UINT32_MAX;
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;
// Compression: a frame of up to kWholeFrame bytes is compressed whole at
// the best level, knowing its size; a larger one as a stream at a faster
// level, since level 19 takes about a second for each 4 MiB it gets.
constexpr int kWholeFrameLevel = 19;
constexpr int kStreamLevel = 9;
constexpr size_t kWholeFrame = 4 * 1024 * 1024;
constexpr size_t kStageSize = 128 * 1024;
constexpr int kBuckets = 256 * 257 + 1;  // first byte, then second byte or none
constexpr int kByteValues = 256;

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

// The longest match of new bytes in the old file, through its suffix array.
struct SuffixMatcher {
  const unsigned char* old;
  int64_t oldSize;
  std::vector<int32_t> order;    // old positions in suffix order
  std::vector<int32_t> buckets;  // the start in `order` of each two-byte key

  static int key(const unsigned char* p, int64_t n) {
    return p[0] * (kByteValues + 1) + (n > 1 ? p[1] + 1 : 0);
  }
  bool build() {
    order.resize(static_cast<size_t>(oldSize));
    if (oldSize > 0 &&
        divsufsort(old, order.data(), static_cast<saidx_t>(oldSize)) != 0) {
      return false;
    }
    buckets.assign(kBuckets + 1, 0);
    // A key's count is the same over the positions in file order, which is
    // much faster to walk than suffix order.
    for (int64_t p = 0; p < oldSize; ++p) ++buckets[key(old + p, oldSize - p) + 1];
    for (int k = 0; k < kBuckets; ++k) buckets[k + 1] += buckets[k];
    return true;
  }
  int64_t find(const unsigned char* q, int64_t n, int64_t* pos) const {
    *pos = 0;
    if (n == 0 || oldSize == 0) return 0;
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

// A match through a table of sampled old positions: not always the longest,
// but found in constant time.
struct HashMatcher {
  const unsigned char* old;
  int64_t oldSize;
  std::vector<uint32_t> table;
  uint64_t mask = 0;

  static uint64_t hash(const unsigned char* p) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    return ((a * kHashMultiplier) ^ b) * kHashMultiplier;
  }
  int shift() const { return 64 - __builtin_ctzll(mask + 1); }
  void build() {
    uint64_t entries = static_cast<uint64_t>(oldSize / kHashStride) * 2 + 1;
    uint64_t size = 1;
    while (size < entries) size <<= 1;
    table.assign(size, kNoPosition);
    mask = size - 1;
    int s = shift();
    for (int64_t p = 0; p + kHashBytes <= oldSize; p += kHashStride) {
      uint64_t slot = hash(old + p) >> s & mask;
      while (table[slot] != kNoPosition) slot = (slot + 1) & mask;
      table[slot] = static_cast<uint32_t>(p);
    }
  }
  int64_t find(const unsigned char* q, int64_t n, int64_t* pos) const {
    *pos = 0;
    if (n < kHashBytes || table.empty()) return 0;
    uint64_t slot = hash(q) >> shift() & mask;
    int64_t best = 0;
    // Probe the run of this hash's slots; its first few entries suffice.
    for (int probes = 0; probes < 4 && table[slot] != kNoPosition; ++probes) {
      int64_t p = table[slot];
      int64_t len = matchLength(old + p, oldSize - p, q, n);
      if (len > best) {
        best = len;
        *pos = p;
      }
      slot = (slot + 1) & mask;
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
        if (!streaming) ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, kStreamLevel);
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
  void finish() {
    if (failed) return;
    if (!streaming) {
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

// The matching loop of the suffix-sorting method, over any matcher.
template <typename Matcher>
bool match(const Matcher& m, const unsigned char* old, int64_t oldSize, const unsigned char* nw,
           int64_t newSize, int64_t limit, Writer* w) {
  int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
  // Searches in a row that found no usable match. Where nothing matches for
  // long (data that is new, or changed throughout), positions are skipped
  // more and more; the backward stretch of the next match finds where it
  // really began. The hash matcher needs an odd step to meet every sampled
  // position of a matching stretch.
  int64_t misses = 0;
  auto skip = [&misses] { return std::min(kMaxSkip, 1 + (misses++ >> kSkipShift)) | 1; };
  while (scan < newSize) {
    int64_t oldScore = 0;
    int64_t scsc = scan += len;
    while (scan < newSize) {
      len = m.find(nw + scan, newSize - scan, &pos);
      for (; scsc < scan + len; ++scsc) {
        if (scsc + lastOffset < oldSize && scsc + lastOffset >= 0 &&
            old[scsc + lastOffset] == nw[scsc]) {
          ++oldScore;
        }
      }
      if ((len == oldScore && len != 0) || len > oldScore + kMatchAdvantage) break;
      // Skipped bytes still count against the current offset.
      int64_t until = std::min(newSize, scan + skip());
      for (; scan < until; ++scan) {
        if (scan + lastOffset < oldSize && scan + lastOffset >= 0 &&
            old[scan + lastOffset] == nw[scan]) {
          --oldScore;
        }
      }
    }
    if (len == oldScore && scan != newSize) {
      // The current offset goes on matching; a short stretch of that is
      // still a miss.
      if (len >= kGoodMatch) {
        misses = 0;
      } else {
        len = std::min(std::max(len, skip()), newSize - scan);
      }
      continue;
    }
    misses = 0;
    // Stretch the last match forward and this one backward, each as far
    // as more than half of the bytes agree.
    int64_t s = 0, best = 0, forward = 0;
    for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == nw[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - forward) {
        best = s;
        forward = i;
      }
    }
    int64_t back = 0;
    if (scan < newSize) {
      s = 0;
      best = 0;
      for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == nw[scan - i]) ++s;
        if (s * 2 - i > best * 2 - back) {
          best = s;
          back = i;
        }
      }
    }
    if (lastScan + forward > scan - back) {
      int64_t overlap = (lastScan + forward) - (scan - back);
      s = 0;
      best = 0;
      int64_t keep = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (nw[lastScan + forward - overlap + i] == old[lastPos + forward - overlap + i]) ++s;
        if (nw[scan - back + i] == old[pos - back + i]) --s;
        if (s > best) {
          best = s;
          keep = i + 1;
        }
      }
      forward += keep - overlap;
      back -= keep;
    }
    w->step(lastPos, lastScan, forward, (scan - back) - (lastScan + forward));
    if (w->failed() || w->body->size() > limit) return false;
    lastScan = scan - back;
    lastPos = pos - back;
    lastOffset = pos - scan;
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
  auto w = std::make_unique<Writer>(oldData, newData, body);
  if (w->failed()) {
    *error = "out of memory for the compressor";
    return false;
  }
  bool fits;
  try {
    if (oldSize <= kSuffixArrayLimit) {
      SuffixMatcher m{oldData, oldSize, {}, {}};
      if (!m.build()) {
        *error = "suffix sorting failed";
        return false;
      }
      body->suffixSorted = true;
      fits = match(m, oldData, oldSize, newData, newSize, limit, w.get());
    } else {
      HashMatcher m{oldData, oldSize, {}, 0};
      m.build();
      fits = match(m, oldData, oldSize, newData, newSize, limit, w.get());
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory for matching";
    return false;
  }
  if (fits) w->finish();
  if (w->failed()) {
    *error = "the compressor failed";
    return false;
  }
  return fits && body->size() <= limit;
}
