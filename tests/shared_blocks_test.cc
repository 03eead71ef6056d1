// Unchanged runs shared with the target on file systems that clone blocks
// (XFS with reflink, btrfs), seen from outside: the same bytes, dots and
// failure texts as anywhere else, fewer new blocks, and the journal's sums
// of outputs whose runs were read back on other threads. Each test makes
// its own small loop-mounted image and removes it; root only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "description/checksums.h"
#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/crc32c.h"
#include "patchdata/hashing.h"
#include "tests/harness/harness.h"
#include "tests/harness/loop_image.h"
#include "tests/harness/trace.h"

namespace {

constexpr int64_t kDotBytes = 8193;
constexpr int64_t kBlock = 4096;
constexpr int64_t kMiB = 1024 * 1024;

struct Item {
  std::string base;
  std::string oldData;
  std::string patchData;
  std::string newData;  // the expected output
  bool shares = true;   // most of the output can lie in the target's blocks
};

std::string dots(int64_t n) { return std::string(static_cast<size_t>(n), '.'); }
int64_t dotsFor(int64_t n) { return n <= 0 ? 0 : (n - 1) / kDotBytes; }

std::string failedText(const std::string& target) {
  return "\nCould not successfully patch " + target + "\n\n\aPatch failed.";
}

// Writes the items and a description of them into `dir`.
void writeItems(const std::string& dir, const std::vector<Item>& items) {
  Description d;
  for (const Item& i : items) {
    d.entries.push_back({i.base + ".DAT", i.base + ".PAT", "", i.base + ".NEW"});
    writeFileAt(dir + "/" + i.base + ".DAT", i.oldData);
    writeFileAt(dir + "/" + i.base + ".PAT", i.patchData);
  }
  writeFileAt(dir + "/UPG.PDF", d.bytes());
  sync();
}

// What the screen shows up to the end of the patching phase, for items
// that all succeed but the last, which fails with `lastText` after the
// "Patching" line's colon.
std::string expectedText(const std::vector<Item>& items, const std::string& lastText) {
  Description d;
  for (const Item& i : items) d.entries.push_back({i.base + ".DAT", i.base + ".PAT", "", ""});
  std::string text = frameFor(d);
  for (const Item& i : items) {
    text += "Verifying " + i.base + ".DAT's finger print:" + dots(15) + "\n" + i.base +
            ".DAT is valid.\n\n";
  }
  for (size_t k = 0; k + 1 < items.size(); ++k) {
    const std::string target = items[k].base + ".DAT";
    text += "Patching " + target + ":" +
            dots(dotsFor(static_cast<int64_t>(items[k].newData.size()))) + "\n" + target +
            " successfully patched.\n\n";
  }
  const std::string last = items.back().base + ".DAT";
  return text + "Patching " + last + ":" + lastText + failedText(last) + closingRule();
}

std::string flipped(std::string data, std::initializer_list<int64_t> positions) {
  for (int64_t p : positions) data[static_cast<size_t>(p)] ^= 0x5A;
  return data;
}

// The cases of one run: changes at and beside block edges, changes closer
// than a block, a tail after a shared run, a change at the last position,
// a size that is no multiple of a block.
std::vector<Item> cases() {
  std::vector<Item> items;
  auto add = [&](const std::string& base, const std::string& oldData,
                 const std::string& newData) {
    items.push_back({base, oldData, recordPatch(oldData, newData), newData});
  };
  const std::string old = randomBytes(static_cast<size_t>(kMiB), 7);
  add("EDGES", old,
      flipped(old, {0, kBlock - 1, kBlock, 20 * kBlock - 1, 40 * kBlock, 40 * kBlock + 1,
                    kMiB - kBlock, kMiB - kBlock - 1}));
  std::string close = old;
  for (int64_t p = 100 * kBlock + 5; p < 130 * kBlock; p += 3000) close[p] ^= 0x33;
  add("CLOSE", old, close);
  add("TAIL", old, old + randomBytes(10000, 8));
  add("LAST", old, flipped(old, {kMiB - 1}) + randomBytes(kBlock + 1, 9));
  const std::string odd = randomBytes(static_cast<size_t>(kMiB / 2 + 333), 10);
  add("ODD", odd, flipped(odd, {kBlock * 3 + 7, static_cast<int64_t>(odd.size()) - 2}));
  add("NONE", old, old);
  return items;
}

// An empty target whose patch data announces a tail byte that is missing:
// the phase stops there, and the outputs before it stay.
Item stopItem() { return {"STOP", "", patchHeader(0, 1, 0) + fingerprintOf(""), "", false}; }

// Delta bodies whose copies can share blocks, and some whose copies cannot:
// copies at the same offsets in both files, copies moved by whole blocks, a
// copy moved by a few bytes, copies shorter than a shared run, a copy that
// reaches the end of a file of no whole count of blocks.
std::vector<Item> deltaCases() {
  std::vector<Item> items;
  auto add = [&](const std::string& base, const std::string& oldData,
                 const std::string& newData, bool shares) {
    items.push_back({base, oldData, deltaPatch(oldData, newData), newData, shares});
  };
  const std::string old = randomBytes(static_cast<size_t>(kMiB), 31);
  const int64_t quarter = kMiB / 4;
  add("SAME", old, flipped(old, {100, quarter + 5, 2 * quarter - 1, 3 * quarter}), true);
  add("BLOCKS", old, old.substr(kMiB / 2) + old.substr(0, kMiB / 2), true);
  add("BYTES", old, randomBytes(100, 32) + old, false);
  std::string dense = old;
  for (int64_t p = 1000; p < kMiB; p += 32 * 1024) dense[static_cast<size_t>(p)] ^= 0x33;
  add("SHORT", old, dense, false);
  const std::string odd = randomBytes(static_cast<size_t>(kMiB / 2 + 333), 33);
  add("END", odd, flipped(odd, {10}), true);
  return items;
}

void expectSameResults(const FileSystem& fs, std::vector<Item> items) {
  std::string skip;
  auto image = mountOrSkip(fs, &skip);
  if (!image) GTEST_SKIP() << skip;
  items.push_back(stopItem());
  makeDirectory(image->at("run"));
  writeItems(image->at("run"), items);
  int64_t before = image->freeBytes();
  RunResult r = runCommand(upgradeCommand(), image->at("run"), RunOptions());
  sync();  // btrfs counts its free space anew when it commits
  int64_t used = before - image->freeBytes();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, expectedText(items, "Unexpected EOF in STOP.PAT\n"));
  int64_t written = 0;
  int64_t unshared = 0;  // the outputs that cannot share
  for (size_t k = 0; k + 1 < items.size(); ++k) {
    const std::string output = image->at("run/" + items[k].base + ".NEW");
    EXPECT_TRUE(readFileAt(output) == items[k].newData) << items[k].base;
    int64_t size = static_cast<int64_t>(items[k].newData.size());
    written += size;
    int64_t shared = sharedBytes(output);
    if (items[k].shares) {
      EXPECT_GE(shared, size / 2) << items[k].base;
    } else {
      EXPECT_EQ(shared, 0) << items[k].base;
      unshared += size;
    }
  }
  EXPECT_FALSE(access(image->at("run/STOP.NEW").c_str(), F_OK) == 0);
  for (const Item& i : items) {
    EXPECT_TRUE(readFileAt(image->at("run/" + i.base + ".DAT")) == i.oldData) << i.base;
  }
  // The outputs share their unchanged blocks: beside their tails and
  // changed blocks they take little new room, also where a change is
  // followed by a long run in the same buffer.
  EXPECT_LT(used, unshared + written / 16)
      << used << " new bytes on " << fs.name << " for " << written << " bytes of outputs";
}

// Fills the file system that holds `path` up to the last block.
void fillUp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(static_cast<size_t>(kMiB), 'f');
  for (size_t n = chunk.size(); n > 0; n /= 2) {
    while (write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
    }
  }
  fsync(fd);
  close(fd);
}

// A full image while an output shares a long run: the first
// write after it (or the clone itself) fails.
void expectDiskFullReported(const FileSystem& fs,
                            std::string (*makePatch)(const std::string&, const std::string&)) {
  std::string skip;
  auto image = mountOrSkip(fs, &skip);
  if (!image) GTEST_SKIP() << skip;
  const std::string old = randomBytes(static_cast<size_t>(4 * kMiB), 11);
  const std::string newData = flipped(old, {4 * kMiB - 2}) + randomBytes(static_cast<size_t>(kMiB), 12);
  makeDirectory(image->at("run"));
  std::vector<Item> items{{"BIG", old, makePatch(old, newData), newData}};
  writeItems(image->at("run"), items);
  // A little room is left, for the output's own file to be made.
  writeFileAt(image->at("ROOM"), std::string(static_cast<size_t>(kMiB / 4), 'r'));
  fillUp(image->at("FILLER"));
  unlink(image->at("ROOM").c_str());
  sync();
  RunResult r = runCommand(upgradeCommand(), image->at("run"), RunOptions());
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string said = "Disk full writing BIG.NEW\n" + failedText("BIG.DAT");
  EXPECT_NE(r.out.find("Patching BIG.DAT:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(access(image->at("run/BIG.NEW").c_str(), F_OK) == 0);
  EXPECT_TRUE(readFileAt(image->at("run/BIG.DAT")) == old);
}

Sha256Digest digestOf(const std::string& bytes) {
  Sha256 h;
  sha256Start(&h);
  sha256Add(&h, bytes.data(), bytes.size());
  return sha256End(&h);
}

// With a checksum file, the runs shared with the target count in the new
// files' checksums as the bytes they are.
void expectSharedRunsProved(const FileSystem& fs, const std::vector<Item>& items) {
  std::string skip;
  auto image = mountOrSkip(fs, &skip);
  if (!image) GTEST_SKIP() << skip;
  makeDirectory(image->at("run"));
  writeItems(image->at("run"), items);
  UpgradeInfo info{};
  std::vector<EntryChecksums> sums;
  for (const Item& i : items) {
    FileEntry e{};
    snprintf(e.targetName, sizeof e.targetName, "%s.DAT", i.base.c_str());
    info.entries.push_back(e);
    sums.push_back({digestOf(i.oldData), digestOf(i.newData)});
  }
  writeFileAt(image->at("run/UPG.SUM"), encodeChecksums(info, sums));
  RunResult r = runCommand(upgradeCommand(), image->at("run"), RunOptions());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const Item& i : items) {
    EXPECT_TRUE(readFileAt(image->at("run/" + i.base + ".DAT")) == i.newData) << i.base;
  }
}

// Temporary directories are made under `path` while the record lives (in
// the usual place when it is empty).
class TempDirsUnder {
 public:
  explicit TempDirsUnder(const std::string& path) {
    const char* was = getenv("TMPDIR");
    had_ = was != nullptr;
    if (had_) saved_ = was;
    if (!path.empty()) setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempDirsUnder() {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// The journal that a run killed before its first replacement leaves holds
// each output's size and CRC-32C, shared runs and delta bodies included,
// and a second run finishes the commit from it. The directories are made
// under `tmp` (a mounted image), or in the usual place when it is empty.
void expectJournalHoldsTheOutputs(const std::string& tmp) {
  SKIP_UNLESS_TRACEABLE();
  SKIP_ON_WINDOWS("the Windows program refuses every delta body");
  std::vector<Item> items = cases();
  for (Item& i : deltaCases()) items.push_back(i);
  TempDirsUnder place(tmp);
  {
    TempDir full;
    writeItems(full.path(), items);
    TraceResult whole = runUpgradeTraced(full, TraceOptions());
    ASSERT_EQ(whole.run.status, 0) << whole.run.out;
    int firstReplace = 0;
    const std::string rename = "rename " + items[0].base + ".NEW";
    for (size_t k = 0; k < whole.log.size() && firstReplace == 0; ++k) {
      if (whole.log[k].compare(0, rename.size(), rename) == 0) firstReplace = static_cast<int>(k) + 1;
    }
    ASSERT_GT(firstReplace, 0);
    TempDir cut;
    writeItems(cut.path(), items);
    TraceResult killed = runUpgradeTraced(cut, {.killBeforeChange = firstReplace});
    ASSERT_TRUE(killed.killed);
    Journal journal;
    std::string problem;
    ASSERT_EQ(decodeJournal(cut.read("UPG.JNL"), &journal, &problem), JournalCheck::Valid)
        << problem;
    ASSERT_EQ(journal.entries.size(), items.size());
    for (size_t k = 0; k < items.size(); ++k) {
      const std::string& bytes = items[k].newData;
      EXPECT_EQ(journal.entries[k].size, bytes.size()) << items[k].base;
      EXPECT_EQ(journal.entries[k].crc32c, crc32cUpdate(0, bytes.data(), bytes.size()))
          << items[k].base;
    }
    RunResult again = runUpgradeIn(cut);
    EXPECT_EQ(again.status, 0) << again.out;
    for (const Item& i : items) EXPECT_TRUE(cut.read(i.base + ".DAT") == i.newData) << i.base;
  }
}

void expectJournalHoldsTheOutputsOn(const FileSystem& fs) {
  std::string skip;
  auto image = mountOrSkip(fs, &skip);
  if (!image) GTEST_SKIP() << skip;
  expectJournalHoldsTheOutputs(image->path());
}

TEST(SharedBlocks, XfsOutputsProvedByChecksums) { expectSharedRunsProved(kXfs, cases()); }
TEST(SharedBlocks, BtrfsOutputsProvedByChecksums) { expectSharedRunsProved(kBtrfs, cases()); }
TEST(SharedBlocks, XfsDeltaOutputsProvedByChecksums) { expectSharedRunsProved(kXfs, deltaCases()); }
TEST(SharedBlocks, BtrfsDeltaOutputsProvedByChecksums) {
  expectSharedRunsProved(kBtrfs, deltaCases());
}
TEST(SharedBlocks, XfsOutputsAndDotsAsAnywhere) { expectSameResults(kXfs, cases()); }
TEST(SharedBlocks, BtrfsOutputsAndDotsAsAnywhere) { expectSameResults(kBtrfs, cases()); }
TEST(SharedBlocks, XfsDeltaOutputsAndDotsAsAnywhere) { expectSameResults(kXfs, deltaCases()); }
TEST(SharedBlocks, BtrfsDeltaOutputsAndDotsAsAnywhere) { expectSameResults(kBtrfs, deltaCases()); }
TEST(SharedBlocks, XfsFullDiskReported) { expectDiskFullReported(kXfs, recordPatch); }
TEST(SharedBlocks, BtrfsFullDiskReported) { expectDiskFullReported(kBtrfs, recordPatch); }
TEST(SharedBlocks, XfsFullDiskDuringADeltaReported) { expectDiskFullReported(kXfs, deltaPatch); }
TEST(SharedBlocks, BtrfsFullDiskDuringADeltaReported) {
  expectDiskFullReported(kBtrfs, deltaPatch);
}
TEST(SharedBlocks, JournalHoldsEveryOutputsSum) { expectJournalHoldsTheOutputs(""); }
TEST(SharedBlocks, XfsJournalHoldsEveryOutputsSum) { expectJournalHoldsTheOutputsOn(kXfs); }
TEST(SharedBlocks, BtrfsJournalHoldsEveryOutputsSum) { expectJournalHoldsTheOutputsOn(kBtrfs); }

}  // namespace
