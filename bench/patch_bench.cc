// Times the patching of a large target in each body mode and a plain copy
// of the same bytes (cp, then fsync of the copy), and reports MB/s and the
// peak resident memory of each run. Every run happens in a child process
// of its own so that its memory figure is its own.
//
//   patch_bench [--size MIB] [--runs N] [--buffers KIB,KIB,...] [--dir DIR] [--keep]
//
// It also times the verification of a target twice that size.
//
// Defaults: 256 MiB, 3 runs (the best is reported), the program's own
// buffer size, a scratch directory under $TMPDIR (or /tmp). The files are
// removed at the end.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "patchdata/apply.h"
#include "patchdata/format.h"
#include "patchdata/verify.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = kMiB;           // files are generated in pieces of this size
constexpr size_t kRecordSpacing = 4096;   // sparse mode: one changed byte per this many
constexpr size_t kTailFraction = 16;      // sparse mode: the tail is this part of the size
constexpr size_t kDenseSpacing = 3;       // dense records: one changed byte per this many

struct Options {
  size_t sizeMiB = 256;
  int runs = 3;
  std::vector<size_t> buffers = {kPatchBufferSize};
  std::string dir;
  bool keep = false;  // leave the files, for profiling one mode by hand
};

// A file written piece by piece, so no whole file is ever held in memory.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) die(path);
  }
  ~Writer() {
    flush();
    close(fd_);
  }
  void put(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    buf_.insert(buf_.end(), p, p + n);
    if (buf_.size() >= kChunk) flush();
  }
  void put(const std::string& s) { put(s.data(), s.size()); }

 private:
  void flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
      if (n <= 0) die("write");
      done += static_cast<size_t>(n);
    }
    buf_.clear();
  }
  int fd_;
  std::vector<char> buf_;
};

// Deterministic pseudo-random bytes, as a stream.
struct Random {
  uint64_t x;
  explicit Random(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::vector<unsigned char>* out) {
    for (size_t i = 0; i < out->size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(out->data() + i, &x, std::min<size_t>(8, out->size() - i));
    }
  }
};

void writeRandom(Writer* w, size_t n, uint64_t seed, unsigned char mask = 0) {
  Random r(seed);
  std::vector<unsigned char> piece(kChunk);
  while (n > 0) {
    size_t take = std::min(n, kChunk);
    piece.resize(take);
    r.fill(&piece);
    if (mask) for (unsigned char& c : piece) c ^= mask;
    w->put(piece.data(), take);
    n -= take;
  }
}

std::string headerAndFingerprint(int32_t oldSize, int32_t newSize, uint16_t mode,
                                 const std::string& targetPath) {
  PatchHeader h{{'Q', 'V', 'Z', 0}, oldSize, newSize, mode};
  unsigned char bytes[kPatchHeaderSize];
  encodePatchHeader(h, bytes);
  std::string out(reinterpret_cast<char*>(bytes), sizeof bytes);
  int fd = open(targetPath.c_str(), O_RDONLY);
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    unsigned char c = kPastEndSample;
    int64_t off = fingerprintOffset(j, oldSize);
    if (off < oldSize && pread(fd, &c, 1, off) != 1) c = kPastEndSample;
    out.push_back(static_cast<char>(c));
  }
  close(fd);
  return out;
}

struct Mode {
  const char* name;
  std::string target;
  std::string patch;
  int64_t outputSize;
};

// Makes the target and one patch data file per mode.
std::vector<Mode> makeFiles(const std::string& dir, size_t size) {
  std::string target = dir + "/TARGET.DAT";
  std::string empty = dir + "/EMPTY.DAT";
  { Writer w(target); writeRandom(&w, size, 1); }
  { Writer w(empty); }
  int32_t n = static_cast<int32_t>(size);
  std::vector<Mode> modes;

  // Sparse change records every 4 KiB, then a tail.
  size_t tail = size / kTailFraction;
  {
    Writer w(dir + "/SPARSE.PAT");
    w.put(headerAndFingerprint(n, n + static_cast<int32_t>(tail), 1, target));
    std::string records;
    int32_t previous = kFirstPrevious;
    for (size_t at = kRecordSpacing - 1; at < size; at += kRecordSpacing) {
      ChangeRecord r{static_cast<int32_t>(at), static_cast<uint8_t>(at >> 12)};
      encodeChangeRecord(previous, r, &records);
      previous = r.offset;
      if (records.size() >= kChunk) { w.put(records); records.clear(); }
    }
    encodeChangeRecord(previous, ChangeRecord{n, 0}, &records);
    w.put(records);
    writeRandom(&w, tail, 2);
  }
  modes.push_back({"sparse records + tail", target, dir + "/SPARSE.PAT",
                   static_cast<int64_t>(size + tail)});

  // Dense change records, one every third byte: about the densest body
  // that is still smaller than an XOR body.
  {
    Writer w(dir + "/DENSE.PAT");
    w.put(headerAndFingerprint(n, n, 1, target));
    std::string records;
    int32_t previous = kFirstPrevious;
    for (size_t at = 0; at < size; at += kDenseSpacing) {
      ChangeRecord r{static_cast<int32_t>(at), static_cast<uint8_t>(at)};
      encodeChangeRecord(previous, r, &records);
      previous = r.offset;
      if (records.size() >= kChunk) { w.put(records); records.clear(); }
    }
    encodeChangeRecord(previous, ChangeRecord{n, 0}, &records);
    w.put(records);
  }
  modes.push_back({"dense records", target, dir + "/DENSE.PAT", static_cast<int64_t>(size)});

  // A dense XOR body, every byte changed.
  {
    Writer w(dir + "/XOR.PAT");
    w.put(headerAndFingerprint(n, n, kModeXor, target));
    writeRandom(&w, size, 3);
  }
  modes.push_back({"dense XOR", target, dir + "/XOR.PAT", static_cast<int64_t>(size)});

  // Only the closing record: the target is copied.
  {
    Writer w(dir + "/COPY.PAT");
    w.put(headerAndFingerprint(n, n, 1, target));
    std::string closing;
    encodeChangeRecord(kFirstPrevious, ChangeRecord{n, 0}, &closing);
    w.put(closing);
  }
  modes.push_back({"records, copy only", target, dir + "/COPY.PAT", static_cast<int64_t>(size)});

  // An empty target: the whole new file is tail.
  {
    Writer w(dir + "/TAIL.PAT");
    w.put(headerAndFingerprint(0, n, kModeXor, empty));
    writeRandom(&w, size, 4, kTailMask);
  }
  modes.push_back({"tail only", empty, dir + "/TAIL.PAT", static_cast<int64_t>(size)});
  return modes;
}

struct Measure {
  double seconds = 1e30;  // wall clock, fsync included
  double cpuSeconds = 1e30;  // user + system time of the process
  long peakKiB = -1;
  bool ok = true;
  void keepBest(const Measure& m) {
    seconds = std::min(seconds, m.seconds);
    cpuSeconds = std::min(cpuSeconds, m.cpuSeconds);
    peakKiB = std::max(peakKiB, m.peakKiB);
    ok = ok && m.ok;
  }
};

std::string gSelf;      // this program, run again for each measured patch
std::string gPeakFile;  // where a measured run leaves its peak memory figure

// The peak resident memory of this process's own image, in KiB. (The
// ru_maxrss of a child also counts the parent's pages it started with.)
long ownPeakKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

// Runs a program (a fresh process, so that its peak memory is its own) with
// standard output on /dev/null; times it and takes its peak resident memory.
Measure runMeasured(const std::vector<std::string>& args) {
  TimedRun run = runTimed(args);
  long peak = -1;
  if (FILE* f = fopen(gPeakFile.c_str(), "r")) {
    if (fscanf(f, "%ld", &peak) != 1) peak = -1;
    fclose(f);
  }
  unlink(gPeakFile.c_str());
  Measure m;
  m.seconds = run.seconds;
  m.cpuSeconds = run.cpuSeconds;
  m.peakKiB = peak;
  m.ok = run.succeeded();
  return m;
}

bool fsyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

void report(const char* what, size_t bufferKiB, int64_t bytes, const Measure& m,
            double reference) {
  double mbs = static_cast<double>(bytes) / 1e6 / m.seconds;
  char peak[32] = "-";
  if (m.peakKiB >= 0) snprintf(peak, sizeof peak, "%ld KiB", m.peakKiB);
  char buffer[32] = "-";
  if (bufferKiB > 0) snprintf(buffer, sizeof buffer, "%zu KiB", bufferKiB);
  printf("%-22s buffers %-8s %7.3f s %7.1f MB/s  cpu %6.3f s  peak RSS %-9s %5.2fx cp+fsync%s\n",
         what, buffer, m.seconds, mbs, m.cpuSeconds, peak, m.seconds / reference,
         m.ok ? "" : "  FAILED");
}

// Times verifyFingerprint on a sparse target of `size` bytes, in this
// process, with its dots sent to /dev/null.
double verifySeconds(const std::string& dir, size_t size, int runs) {
  std::string target = dir + "/BIG.DAT", patch = dir + "/BIG.PAT";
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) die(target);
  // Each word lies wholly inside the file: one that reached past its end
  // would grow it, and the check would stop at the size.
  constexpr size_t kWord = 4;
  for (size_t at = 0; at + kWord <= size; at += size / 7) {
    if (pwrite(fd, "data", kWord, static_cast<off_t>(at)) != static_cast<ssize_t>(kWord)) {
      die(target);
    }
  }
  close(fd);
  {
    Writer w(patch);
    w.put(headerAndFingerprint(static_cast<int32_t>(size), static_cast<int32_t>(size), 0, target));
  }
  VersionLabel label{"1.00"};
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  double bestSeconds = 1e30;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    double start = now();
    ok = verifyFingerprint(target.c_str(), patch.c_str(), label) && ok;
    bestSeconds = std::min(bestSeconds, now() - start);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  unlink(target.c_str());
  unlink(patch.c_str());
  if (!ok) printf("verification FAILED\n");
  return bestSeconds;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--size" && v) {
      o.sizeMiB = strtoul(v, nullptr, 10), ++i;
    } else if (a == "--runs" && v) {
      o.runs = std::max(1, atoi(v)), ++i;
    } else if (a == "--dir" && v) {
      o.dir = v, ++i;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--buffers" && v) {
      o.buffers.clear();
      for (const char* p = v; *p;) {
        o.buffers.push_back(strtoul(p, const_cast<char**>(&p), 10) * 1024);
        if (*p == ',') ++p;
        else if (*p) break;
      }
      ++i;
    } else {
      fprintf(stderr, "usage: patch_bench [--size MIB] [--runs N] [--buffers KIB,...] [--dir DIR] [--keep]\n");
      exit(2);
    }
  }
  if (o.sizeMiB == 0 || o.sizeMiB >= 2048 || o.buffers.empty()) {
    fprintf(stderr, "patch_bench: size must be 1 to 2047 MiB, buffers nonzero\n");
    exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "--apply") == 0) {
    bool ok = applyPatchBuffered(argv[2], argv[3], argv[4], strtoul(argv[5], nullptr, 10));
    if (argc == 7) {
      if (FILE* f = fopen(argv[6], "w")) {
        fprintf(f, "%ld\n", ownPeakKiB());
        fclose(f);
      }
    }
    return ok ? 0 : 1;
  }
  gSelf = argv[0];
  Options o = parse(argc, argv);
  std::string dir = makeScratchDirectory(o.dir, "patch-bench");
  size_t size = o.sizeMiB * kMiB;
  printf("patch_bench: %zu MiB target in %s, best of %d runs\n", o.sizeMiB, dir.c_str(), o.runs);
  std::vector<Mode> modes = makeFiles(dir, size);
  std::string out = dir + "/OUTPUT.NEW";
  gPeakFile = dir + "/PEAK";

  // Rounds of every configuration in turn, so that a slow spell of the disk
  // touches all of them alike; each figure is the best of its rounds.
  struct Config {
    const Mode* mode;  // nullptr: the cp reference
    size_t buffer;
    Measure best;
  };
  std::vector<Config> configs = {{nullptr, 0, {}}};
  for (const Mode& m : modes) {
    for (size_t buffer : o.buffers) configs.push_back({&m, buffer, {}});
  }
  for (int round = 0; round < o.runs; ++round) {
    for (Config& c : configs) {
      unlink(out.c_str());
      if (c.mode == nullptr) {
        // cp as the user would run it, then an fsync of the copy.
        Measure m = runMeasured({"cp", modes[0].target, out});
        double start = now();
        m.ok = m.ok && fsyncPath(out);
        m.seconds += now() - start;
        m.peakKiB = -1;  // cp's own figure is not to be had, see ownPeakKiB
        c.best.keepBest(m);
      } else {
        c.best.keepBest(runMeasured({gSelf, "--apply", c.mode->target, out, c.mode->patch,
                                     std::to_string(c.buffer), gPeakFile}));
      }
    }
  }
  double cpPerByte = configs[0].best.seconds / static_cast<double>(size);
  report("cp + fsync", 0, static_cast<int64_t>(size), configs[0].best, configs[0].best.seconds);
  for (const Config& c : configs) {
    if (c.mode == nullptr) continue;
    // The reference for a mode is cp of a file of its output's size.
    report(c.mode->name, c.buffer / 1024, c.mode->outputSize, c.best,
           cpPerByte * static_cast<double>(c.mode->outputSize));
  }
  printf("verification of a %zu MiB target: %.3f ms\n", 2 * o.sizeMiB,
         verifySeconds(dir, 2 * size, o.runs) * 1e3);
  if (o.keep) {
    printf("files kept in %s; one run: %s --apply TARGET OUTPUT PATCH BUFFERBYTES\n", dir.c_str(),
           gSelf.c_str());
    return 0;
  }
  removeScratchDirectory(dir);
  return 0;
}
