// Delta bodies in the upgrade program: the bytes they make, and what a
// delta cut short, damaged, or written to a full disk leaves behind. The
// patches come from mkupgrade's own encoder; the round trips through
// mkupgrade itself are in mkupgrade_delta_test.cc.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "authoring/delta.h"
#include "patchdata/format.h"
#include "tests/harness/harness.h"
#include "tests/harness/trace.h"

namespace {

constexpr int64_t kDotBytes = 8193;
constexpr size_t kPrefix = 270;

std::string dots(size_t n) { return std::string(n, '.'); }
size_t dotsFor(int64_t n) { return n <= 0 ? 0 : static_cast<size_t>((n - 1) / kDotBytes); }

Description oneEntry() {
  Description d;
  d.entries.push_back({"GAME.DAT", "GAME.PAT", "", "GAME.NEW"});
  return d;
}

// Lays out one entry and runs the upgrade: old file, patch, description.
RunResult runOne(const TempDir& dir, const std::string& oldData, const std::string& patch,
                 const RunOptions& opt = RunOptions()) {
  dir.write("UPG.PDF", oneEntry().bytes());
  dir.write("GAME.DAT", oldData);
  dir.write("GAME.PAT", patch);
  return runUpgradeIn(dir, opt);
}

std::string verified() {
  return "Verifying GAME.DAT's finger print:" + dots(15) + "\nGAME.DAT is valid.\n\n";
}

std::string failedAfter(const std::string& line) {
  return line + "\nCould not successfully patch GAME.DAT\n\n\aPatch failed.";
}

// What the patching phase printed for the entry, between the verification
// and the closing rule.
std::string patchingText(const RunResult& r) {
  std::string head = frameFor(oneEntry()) + verified();
  if (r.out.compare(0, head.size(), head) != 0) return "(no verification) " + r.out;
  std::string rest = r.out.substr(head.size());
  std::string rule = closingRule();
  if (rest.size() >= rule.size() &&
      rest.compare(rest.size() - rule.size(), rule.size(), rule) == 0) {
    rest.resize(rest.size() - rule.size());
  }
  return rest;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The patching phase of r failed with the line `failure`.
::testing::AssertionResult patchingFailedWith(const RunResult& r, const std::string& failure) {
  std::string text = patchingText(r);
  if (endsWith(text, failedAfter(failure))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << failure << "\" at the end of\n" << text;
}

std::string insertAt(std::string s, size_t at, const std::string& what) {
  return s.insert(at, what);
}

struct MoveCase {
  const char* what;
  std::string oldData, newData;
};

std::vector<MoveCase> moveCases() {
  std::string a = randomBytes(60000, 1);
  std::string b = randomBytes(30000, 2);
  std::string moved = a.substr(40000) + a.substr(0, 40000);
  std::string repeated = a.substr(0, 20000) + a.substr(0, 20000) + a.substr(10000, 5000) + a;
  std::string sparse = insertAt(a, 5, "new bytes");
  for (size_t i = 100; i < sparse.size(); i += 1000) sparse[i] = static_cast<char>(~sparse[i]);
  return {
      {"bytes inserted near the start", a, insertAt(a, 3, "inserted")},
      {"bytes removed near the start", a, a.substr(0, 2) + a.substr(9)},
      {"blocks moved", a, moved},
      {"blocks repeated", a, repeated},
      {"inserted and changed throughout", a, sparse},
      {"grown to several times", b, b + randomBytes(20000, 3) + b + b + b},
      {"old file of 0 bytes", "", b},
      {"new file of 0 bytes", b, ""},
      {"shrunk to a part", a, a.substr(20000, 10000)},
      {"nothing in common", b, randomBytes(25000, 4)},
  };
}

TEST(DeltaBody, MakesTheNewFileWithItsDots) {
  SKIP_UNLESS_DELTAS();
  for (const MoveCase& c : moveCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RunResult r = runOne(dir, c.oldData, deltaPatch(c.oldData, c.newData));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(patchingText(r),
              "Patching GAME.DAT:" + dots(dotsFor(static_cast<int64_t>(c.newData.size()))) +
                  "\nGAME.DAT successfully patched.\n\nDeleting patch files.\n\nEnjoy Demo "
                  "v.1.01!\n\n")
        << r.out;
    EXPECT_EQ(dir.read("GAME.DAT"), c.newData);
    EXPECT_FALSE(dir.exists("GAME.PAT"));
  }
}

// Old files above the suffix-sorting limit (32 MiB) are matched through a
// hash of sampled positions. One of repeated bytes, whose samples all hash
// alike, took time quadratic in its size there.
TEST(DeltaBody, LargeOldFilesAreMatchedThroughTheHash) {
  constexpr size_t kLarge = 33 << 20;
  constexpr size_t kSmallPatch = 64 * 1024;
  std::string random = randomBytes(kLarge, 14);
  std::string zeros(kLarge, '\0');
  zeros.replace(1000, 5000, randomBytes(5000, 15));
  std::vector<MoveCase> cases = {
      {"bytes inserted and removed", random,
       random.substr(0, 4096) + randomBytes(100, 16) + random.substr(4096, kLarge / 2) +
           random.substr(kLarge / 2 + 5000)},
      {"repeated bytes", zeros, "abc" + zeros.substr(0, 20000) + "xyz" + zeros.substr(20000)},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string patch = deltaPatch(c.oldData, c.newData);
    EXPECT_LT(patch.size(), kSmallPatch);
    TempDir dir;
    RunResult r = runOne(dir, c.oldData, patch);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(dir.read("GAME.DAT") == c.newData);
  }
}

// A pair whose delta uses every frame: moved, changed, and new bytes.
void lifelikePair(std::string* oldData, std::string* newData) {
  *oldData = randomBytes(20000, 7);
  std::string n = oldData->substr(0, 7000) + randomBytes(300, 8) + oldData->substr(7000);
  for (size_t i = 500; i < n.size(); i += 64) n[i] = static_cast<char>(n[i] + 3);
  *newData = n;
}

// After a failed entry: nothing installed changed, no output left.
void expectUntouched(const TempDir& dir, const std::string& oldData, const std::string& patch) {
  EXPECT_EQ(dir.read("GAME.DAT"), oldData);
  EXPECT_EQ(dir.read("GAME.PAT"), patch);
  EXPECT_FALSE(dir.exists("GAME.NEW"));
}

TEST(DeltaBody, CutShortAnywhereIsAnEndOfFile) {
  SKIP_UNLESS_DELTAS();
  std::string oldData, newData;
  lifelikePair(&oldData, &newData);
  std::string patch = deltaPatch(oldData, newData);
  ASSERT_GT(patch.size(), kPrefix + 200);
  std::vector<size_t> cuts;
  for (size_t at = kPrefix; at < patch.size(); at += 37) cuts.push_back(at);
  for (size_t back = 1; back <= 6; ++back) cuts.push_back(patch.size() - back);
  for (size_t at : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(at) + " of " + std::to_string(patch.size()));
    TempDir dir;
    std::string cut = patch.substr(0, at);
    RunResult r = runOne(dir, oldData, cut);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(patchingFailedWith(r, "Unexpected EOF in GAME.PAT\n"));
    expectUntouched(dir, oldData, cut);
  }
}

TEST(DeltaBody, DamagedBytesAreRefusedOrHarmless) {
  SKIP_UNLESS_DELTAS();
  std::string oldData, newData;
  lifelikePair(&oldData, &newData);
  std::string patch = deltaPatch(oldData, newData);
  int refused = 0;
  for (size_t at = kPrefix; at < patch.size(); at += 11) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      TempDir dir;
      std::string bad = patch;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      RunResult r = runOne(dir, oldData, bad);
      if (r.status == 0) {
        // A flip that zstd does not depend on (a window size that still
        // fits, say) may pass, but only with the right bytes.
        EXPECT_EQ(dir.read("GAME.DAT"), newData);
        continue;
      }
      ++refused;
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_TRUE(patchingFailedWith(r, "Unexpected EOF in GAME.PAT\n") ||
                  patchingFailedWith(r, "GAME.PAT is not a valid patch file\n"))
          << patchingText(r);
      expectUntouched(dir, oldData, bad);
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(DeltaBody, UnknownLayoutIsRefusedAtVerification) {
  std::string oldData = randomBytes(3000, 9);
  std::string patch = deltaPatch(oldData, insertAt(oldData, 1, "x"));
  patch[12] = 2;  // the mode field: a layout this program does not know
  TempDir dir;
  RunResult r = runOne(dir, oldData, patch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Verifying GAME.DAT's finger print:GAME.PAT is not a valid patch file\n"
                       "\aPatch failed.\n"),
            std::string::npos)
      << r.out;
  expectUntouched(dir, oldData, patch);
}

TEST(DeltaBody, FullDiskIsReportedAndTheOutputDeleted) {
  SKIP_UNLESS_DELTAS();
  SKIP_ON_WINDOWS("a file-size limit is a Linux resource limit, and wine itself dies of SIGXFSZ");
  std::string oldData = randomBytes(300000, 10);
  std::string newData = insertAt(oldData, 10, "abc") + randomBytes(100000, 11);
  std::string patch = deltaPatch(oldData, newData);
  for (int64_t limit : {int64_t{50000}, static_cast<int64_t>(newData.size()) - 1}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    TempDir dir;
    RunOptions opt;
    opt.fileSizeLimit = limit;
    RunResult r = runOne(dir, oldData, patch, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(patchingFailedWith(r, "Disk full writing GAME.NEW\n"));
    expectUntouched(dir, oldData, patch);
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define UPKIT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPKIT_UNDER_ASAN 1
#endif
#endif

// The program's private memory (RLIMIT_DATA counts heap and anonymous
// mappings, whether touched or not) stays under 16 MiB for files far larger:
// the old file is read where the steps point, never held.
TEST(DeltaBody, AppliesInSixteenMebibytesOfPrivateMemory) {
  SKIP_UNLESS_DELTAS();
#ifdef UPKIT_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' own memory does not fit any such limit";
#else
  if (!upgradePrefix().empty()) GTEST_SKIP() << "an emulator's own memory counts against the limit";
  // Every frame large enough to need its whole window: 5 MiB of new bytes,
  // and 6 MiB where every other byte changes. (The program needs about
  // 11 MiB here.)
  std::string oldData = randomBytes(18 << 20, 12);
  std::string newData = oldData.substr(0, 1000) + randomBytes(5 << 20, 13) + oldData.substr(1000);
  for (size_t i = 8 << 20; i < (14 << 20); i += 2) newData[i] = static_cast<char>(newData[i] + i);
  std::string patch = deltaPatch(oldData, newData);
  TempDir dir;
  dir.write("UPG.PDF", oneEntry().bytes());
  dir.write("GAME.DAT", oldData);
  dir.write("GAME.PAT", patch);
  std::vector<std::string> command = {"/usr/bin/prlimit", "--data=" + std::to_string(16 << 20)};
  for (const std::string& word : upgradeCommand()) command.push_back(word);
  RunResult r = runCommand(command, dir.path(), RunOptions());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(dir.read("GAME.DAT") == newData);
#endif
}

// One step of a delta may copy the whole file, so the decoder itself must
// answer an ending signal: the output is deleted at once, nothing installed
// changes, and the run ends by the signal.
TEST(DeltaBody, EndingSignalStopsTheOutputMidway) {
  SKIP_UNLESS_TRACEABLE();
  SKIP_UNLESS_DELTAS();
  constexpr size_t kSize = 4 << 20;  // many buffers of output
  std::string oldData = randomBytes(kSize, 31);
  std::string newData = insertAt(oldData, 10, "a few new bytes");
  std::string patch = deltaPatch(oldData, newData);
  const std::string writing = "write GAME.NEW";
  TraceResult full;
  {
    TempDir dir;
    dir.write("UPG.PDF", oneEntry().bytes());
    dir.write("GAME.DAT", oldData);
    dir.write("GAME.PAT", patch);
    full = runUpgradeTraced(dir, TraceOptions());
    ASSERT_EQ(full.run.status, 0) << full.run.out;
  }
  int secondWrite = 0, seen = 0;
  for (size_t i = 0; i < full.log.size() && secondWrite == 0; ++i) {
    if (full.log[i].compare(0, writing.size(), writing) == 0 && ++seen == 2) {
      secondWrite = static_cast<int>(i) + 1;
    }
  }
  ASSERT_GT(secondWrite, 0);
  TempDir dir;
  dir.write("UPG.PDF", oneEntry().bytes());
  dir.write("GAME.DAT", oldData);
  dir.write("GAME.PAT", patch);
  TraceResult t =
      runUpgradeTraced(dir, {.signalBeforeChange = secondWrite, .signalToSend = SIGTERM});
  EXPECT_EQ(t.run.signal, SIGTERM);
  std::string text = patchingText(t.run);
  const std::string patching = "Patching GAME.DAT:";
  ASSERT_EQ(text.compare(0, patching.size(), patching), 0) << text;
  std::string after = text.substr(patching.size());
  EXPECT_EQ(after.substr(after.find_first_not_of('.')),
            "\nUpgrade interrupted: no installed file was changed.\n");
  EXPECT_LT(after.find_first_not_of('.'), dotsFor(static_cast<int64_t>(newData.size())));
  expectUntouched(dir, oldData, patch);
}

}  // namespace
