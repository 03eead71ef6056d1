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
#include "patchdata/format.h"
#include "platform/process.h"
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
// Files matched through the suffix array are split into parts of at least
// this size, matched side by side by at most this many threads (with more,
// a part boundary now and then costs a few KiB on libcrypto).
constexpr int64_t kMinPartSize = 512 * 1024;
constexpr int64_t kMaxMatchThreads = 4;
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
  for (; k + 8 <= to; k += 8) {
    uint64_t x, y;
    memcpy(&x, old + k + offset, 8);
    memcpy(&y, nw + k, 8);
    uint64_t d = x ^ y;
    // The high bit of each byte of `nonzero` is set where the bytes differ.
    uint64_t nonzero = (((d & kLow7) + kLow7) | d) & kHigh;
    n += 8 - __builtin_popcountll(nonzero);
  }
  for (; k < to; ++k) n += old[k + offset] == nw[k];
  return n;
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

// The matching loop of the suffix-sorting method, over any matcher.
// Steps over new bytes [begin, end) go to emit(oldPos, newPos, add, insert),
// which stops the matching by returning false; matches may reach past end.
template <typename Matcher, typename Emit>
bool match(const Matcher& m, const unsigned char* old, int64_t oldSize, const unsigned char* nw,
           int64_t newSize, int64_t begin, int64_t end, Emit emit) {
  // A part after the first starts as if the old file lay where the new
  // one does, the offset of most bytes in a pair of releases.
  int64_t scan = begin, len = 0, pos = 0, lastScan = begin, lastPos = std::min(begin, oldSize);
  int64_t lastOffset = lastPos - begin;
  // Searches in a row that found no usable match. Where nothing matches for
  // long (data that is new, or changed throughout), positions are skipped
  // more and more; the backward stretch of the next match finds where it
  // really began. The hash matcher needs an odd step to meet every sampled
  // position of a matching stretch.
  int64_t misses = 0;
  auto skip = [&misses] { return std::min(kMaxSkip, 1 + (misses++ >> kSkipShift)) | 1; };
  while (scan < end) {
    int64_t oldScore = 0;
    int64_t scsc = scan = std::min(scan + len, end);
    while (scan < end) {
      len = m.find(nw + scan, newSize - scan, &pos);
      if (scsc < scan + len) {
        oldScore += countEqual(old, oldSize, nw, scsc, scan + len, lastOffset);
        scsc = scan + len;
      }
      if ((len == oldScore && len != 0) || len > oldScore + kMatchAdvantage) break;
      // Skipped bytes still count against the current offset.
      int64_t until = std::min(end, scan + skip());
      for (; scan < until; ++scan) {
        if (scan + lastOffset < oldSize && scan + lastOffset >= 0 &&
            old[scan + lastOffset] == nw[scan]) {
          --oldScore;
        }
      }
    }
    if (len == oldScore && scan != end) {
      // The current offset goes on matching; a short stretch of that is
      // still a miss.
      if (len >= kGoodMatch) {
        misses = 0;
      } else {
        len = std::min(std::max(len, skip()), end - scan);
      }
      continue;
    }
    misses = 0;
    // Stretch the last match forward and this one backward, each as far
    // as more than half of the bytes agree.
    // Going forward, 2 * agreeing - length rises over a run of agreeing
    // bytes and falls over the others, so its best is at the end of a run.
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
    int64_t back = 0;
    if (scan < end) {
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
    if (!emit(lastPos, lastScan, forward, (scan - back) - (lastScan + forward))) return false;
    lastScan = scan - back;
    lastPos = pos - back;
    lastOffset = pos - scan;
  }
  return true;
}

struct Step {
  int64_t oldPos, newPos, add, insert;
};

// The matching of a new file of some size split into parts, one thread
// each: the suffix array is searched by all of them at once. Each part
// starts afresh at offset 0, which costs a step or two at its start. The
// steps then go to `write` in order. False when `write` stopped it, or with
// *error set when no memory or thread could be had.
template <typename Matcher, typename Write>
bool matchInParts(const Matcher& m, const unsigned char* old, int64_t oldSize,
                  const unsigned char* nw, int64_t newSize, Write write, std::string* error) {
  int64_t parts = std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, kMaxMatchThreads);
  parts = std::min(parts, std::max<int64_t>(1, newSize / kMinPartSize));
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
  try {
    for (int64_t i = 1; i < parts; ++i) workers.emplace_back(run, i);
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

// Reads exactly `size` bytes of a file into *bytes.
bool readWhole(const std::string& path, int64_t size, std::vector<unsigned char>* bytes,
               std::string* error) {
  ReadStream in;
  if (!openRead(&in, path.c_str(), StreamBuffer(kReadBufferSize)) || !hasBuffer(&in)) {
    *error = "cannot open " + path + " for reading: " + lastSystemError();
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  if (readBlock(&in, bytes->data(), bytes->size()) != bytes->size() || readByte(&in) >= 0) {
    *error = path + " changed while it was read";
    return false;
  }
  if (readFailed(&in)) {
    *error = "cannot read " + path + ": " + lastSystemError();
    return false;
  }
  return true;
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
    return !w->failed() && body->size() <= limit;
  };
  bool fits;
  try {
    if (oldSize <= kSuffixArrayLimit) {
      SuffixMatcher m{oldData, oldSize, {}, {}};
      if (!m.build()) {
        *error = "suffix sorting failed";
        return false;
      }
      body->suffixSorted = true;
      fits = matchInParts(m, oldData, oldSize, newData, newSize, write, error);
      if (!error->empty()) return false;
    } else {
      HashMatcher m{oldData, oldSize, {}, 0};
      m.build();
      fits = match(m, oldData, oldSize, newData, newSize, 0, newSize, write);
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

bool makeDeltaPatch(const std::string& oldPath, const std::string& newPath, int64_t oldSize,
                    int64_t newSize, const Fingerprint& fingerprint, int64_t limit,
                    const std::string& patchPath, DeltaBody* body, bool* made,
                    std::string* error) {
  *made = false;
  std::vector<unsigned char> oldData, newData;
  try {
    if (!readWhole(oldPath, oldSize, &oldData, error) ||
        !readWhole(newPath, newSize, &newData, error)) {
      return false;
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory for the files of " + newPath;
    return false;
  }
  int64_t bodyLimit = limit - static_cast<int64_t>(kPatchPrefixSize) - 1;
  if (bodyLimit < static_cast<int64_t>(kDeltaTableSize)) return true;
  error->clear();
  if (!encodeDelta(oldData.data(), oldSize, newData.data(), newSize, bodyLimit, body, error)) {
    if (!error->empty()) *error = "cannot make the delta of " + newPath + ": " + *error;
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
      for (size_t i = 0; i < k; ++i) {
        if (bytes[i] != expected[i]) {
          mismatch = "the patched file differs from the new file at offset " +
                     std::to_string(at + static_cast<int64_t>(i));
          return false;
        }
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
