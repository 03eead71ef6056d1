// The verification phase seen from outside: the size and fingerprint tests,
// their dots and messages, the order of its failures, the status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness/harness.h"

namespace {

// The fingerprint follows this header directly, so the sample printed as index i, counted from 1,
// sits at offset 14 + i - 1 of a patch data file; index 17 is at offset 30.
constexpr size_t kHeaderBytes = 14;

struct Entry {
  std::string target, patch;
  std::string targetData, patchData;
};

std::string dots(size_t n) { return std::string(n, '.'); }

std::string verifying(const std::string& target) {
  return "Verifying " + target + "'s finger print:";
}

// A full pass compares 256 samples and prints a dot after every sixteenth one past the first,
// which gives (256 - 1) / 16 = 15 dots.
std::string validText(const std::string& target) {
  return verifying(target) + dots(15) + "\n" + target + " is valid.\n\n";
}

Description describe(const std::vector<Entry>& entries) {
  Description d;
  for (const Entry& e : entries) {
    // The new file's name is the target's up to its first dot plus ".NEW", so "GAME.EXE" gives
    // "GAME.NEW". expectFailure derives the name in the same way, and the two must stay in step or
    // its check for new files looks for the wrong names.
    d.entries.push_back({e.target, e.patch, "", e.target.substr(0, e.target.find('.')) + ".NEW"});
  }
  return d;
}

RunResult runEntries(const TempDir& dir, const std::vector<Entry>& entries) {
  dir.write("UPG.PDF", describe(entries).bytes());
  for (const Entry& e : entries) {
    dir.write(e.target, e.targetData);
    // Empty patch data means that no file is written here. A test that needs an empty file or a
    // directory under that name puts it in place before the call, and it is left as it is.
    if (!e.patch.empty() && !e.patchData.empty()) dir.write(e.patch, e.patchData);
  }
  return runUpgradeIn(dir);
}

// A patch data file that a target passes: header and fingerprint, no body.
std::string prefixFor(const std::string& target) {
  // Old and new size are the same because verification tests only the first of them; the run fails
  // or is judged before the new size matters.
  return patchHeader(static_cast<int32_t>(target.size()), static_cast<int32_t>(target.size()), 0) +
         fingerprintOf(target);
}

// A verification failure: the frame, the texts, the phase's failure line and
// the closing rule; status 1 and no new file.
void expectFailure(const TempDir& dir, const std::vector<Entry>& entries, const RunResult& r,
                   const std::string& texts) {
  // The whole output is compared, not just its start, so a failure that went on to another target
  // or into patching would show here.
  EXPECT_EQ(r.out, frameFor(describe(entries)) + texts + "\aPatch failed.\n" + closingRule());
  EXPECT_EQ(r.status, 1);
  // Targets that passed before the failing one are checked as well: none may be patched once the
  // phase has failed.
  for (const Entry& e : entries) EXPECT_FALSE(dir.exists(e.target.substr(0, e.target.find('.')) + ".NEW"));
}

TEST(Verification, PassingTargetShowsFifteenDots) {
  TempDir dir;
  std::string data = randomBytes(5000, 9);
  std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", data, xorPatch(data, data)}};
  RunResult r = runEntries(dir, entries);
  std::string expected = frameFor(describe(entries)) + validText("GAME.EXE");
  // Only the start is compared, since a run that passes goes on to print the later phases.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 0);
}

struct MismatchCase {
  int index;      // 1-based, as printed
  size_t dotsBefore;
};

TEST(Verification, MismatchIndexAndDotsBeforeIt) {
  // A mismatch at index i comes after (i - 2) / 16 dots, rounded toward zero. Index 17 still has
  // none, because its dot would follow only a successful comparison; index 21 has 19 / 16 = 1 and
  // index 256 has 254 / 16 = 15.
  const MismatchCase cases[] = {{1, 0}, {17, 0}, {21, 1}, {256, 15}};
  std::string data = randomBytes(257 * 300, 11);
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir dir;
    std::string patch = prefixFor(data);
    size_t at = kHeaderBytes + static_cast<size_t>(c.index - 1);
    // Flipping a bit changes the byte whatever its value, so the mismatch does not depend on the
    // random data.
    patch[at] = static_cast<char>(patch[at] ^ 0x80);
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", data, patch}};
    RunResult r = runEntries(dir, entries);
    expectFailure(dir, entries, r,
                  verifying("GAME.EXE") + dots(c.dotsBefore) + "Finger print mismatch on index #" +
                      std::to_string(c.index) +
                      "\nYour current GAME.EXE is either not v.1.00 or damaged\n");
  }
}

// The fingerprint of an old file as its table of sample offsets gives it,
// written out per size rather than by the rule, so a wrong rule shows.
std::string tableFingerprint(const std::string& old) {
  size_t n = old.size();
  // Samples that fall outside the old file keep this 0xFF. The branches below overwrite only those
  // inside it, and an empty file leaves all 256 as they are.
  std::string fp(256, '\xFF');
  if (n >= 1 && n <= 256) {
    // Up to 256 bytes every sample is the first byte, not a spread over the file.
    fp.assign(256, old[0]);
  } else if (n == 257) {
    for (size_t j = 0; j <= 128; ++j) fp[j] = old[2 * j];
  } else if (n == 513) {
    // The last offset is 2 * 255 = 510, inside the 513 bytes, so no 0xFF remains at this size.
    for (size_t j = 0; j < 256; ++j) fp[j] = old[2 * j];
  } else if (n == 771) {
    // 6 * 128 = 768 is the last offset below 771; sample 129 would need offset 774.
    for (size_t j = 0; j <= 128; ++j) fp[j] = old[6 * j];
  } else if (n == 1000) {
    for (size_t j = 0; j <= 166; ++j) fp[j] = old[6 * j];
  } else if (n != 0) {
    // A size without a row fails the test rather than being compared with a fingerprint of nothing
    // but 0xFF.
    ADD_FAILURE() << "no table row for " << n;
  }
  return fp;
}

// The phase stops at its first failure, so all sizes can share one run only while each of them
// passes and the single bad entry comes last.
TEST(Verification, FingerprintTableSizes) {
  // One run verifies every size: 0, 1 to 256, 257, 513, 771 and 1000.
  std::vector<size_t> sizes = {0};
  for (size_t n = 1; n <= 256; ++n) sizes.push_back(n);
  for (size_t n : {257, 513, 771, 1000}) sizes.push_back(n);
  std::vector<Entry> entries;
  for (size_t n : sizes) {
    std::string data = randomBytes(n, static_cast<uint32_t>(n) + 100);
    char name[16];
    snprintf(name, sizeof name, "F%zu", n);
    entries.push_back({std::string(name) + ".DAT", std::string(name) + ".PAT", data,
                       patchHeader(static_cast<int32_t>(n), static_cast<int32_t>(n), 0) +
                           tableFingerprint(data)});
  }
  // The 0xFF of an unused sample must be checked too: the last entry has
  // a wrong byte there, so the phase ends with it.
  std::string data = randomBytes(1000, 7);
  std::string bad = tableFingerprint(data);
  // Sample 167 would lie at offset 6 * 167 = 1002, past the 1000 bytes, so 0xFF is expected there.
  // It is printed as index 168, after (168 - 2) / 16 = 10 dots.
  bad[167] = 0;
  entries.push_back({"LAST.DAT", "LAST.PAT", data, patchHeader(1000, 1000, 0) + bad});
  TempDir dir;
  RunResult r = runEntries(dir, entries);
  std::string texts;
  for (size_t i = 0; i + 1 < entries.size(); ++i) texts += validText(entries[i].target);
  texts += verifying("LAST.DAT") + dots(10) + "Finger print mismatch on index #168\n" +
           "Your current LAST.DAT is either not v.1.00 or damaged\n";
  expectFailure(dir, entries, r, texts);
}

TEST(Verification, UnsampledBytesDoNotMatter) {
  // 257 bytes: only the even offsets 0 to 256 are sampled.
  std::string data = randomBytes(257, 3);
  std::string patch = patchHeader(257, 257, 0) + tableFingerprint(data);
  struct Case {
    size_t changed;
    int index;  // 0 when the target still passes
  };
  // Offset 256 is sample 256 / 2 = 128, printed as index 129 after 7 dots, and offset 2 is sample
  // 1, printed as index 2. The odd offsets 1 and 255 lie between samples, so those targets still
  // pass.
  for (Case c : {Case{1, 0}, Case{255, 0}, Case{256, 129}, Case{2, 2}}) {
    SCOPED_TRACE(c.changed);
    TempDir dir;
    std::string target = data;
    target[c.changed] = static_cast<char>(target[c.changed] ^ 1);
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", target, patch}};
    RunResult r = runEntries(dir, entries);
    if (c.index == 0) {
      std::string expected = frameFor(describe(entries)) + validText("GAME.EXE");
      EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    } else {
      expectFailure(dir, entries, r,
                    verifying("GAME.EXE") + dots(static_cast<size_t>((c.index - 2) / 16)) +
                        "Finger print mismatch on index #" + std::to_string(c.index) +
                        "\nYour current GAME.EXE is either not v.1.00 or damaged\n");
    }
  }
}

struct OrderCase {
  const char* what;
  std::string targetData;
  std::string patchData;  // empty: no patch data file
  std::string message;
};

// Several cases carry two faults at once, and the message shows which test comes first: the magic
// before the size, and the size before the fingerprint is read in full.
TEST(Verification, FailuresInTheirOrder) {
  std::string t = randomBytes(3000, 5);
  std::string good = xorPatch(t, t);
  std::string fp = fingerprintOf(t);
  std::string wrongFp = fp;
  wrongFp[0] = static_cast<char>(wrongFp[0] ^ 1);
  const std::string notPatch = "GAME.PAT is not a valid patch file\n";
  const OrderCase cases[] = {
      {"patch data file missing", t, "", "Could not open GAME.PAT for input\n"},
      {"header of 13 bytes", t, good.substr(0, 13), "Error reading GAME.PAT\n"},
      {"wrong magic, wrong size", t, patchHeader(5, 5, 0, "QVY") + std::string(1, '\0') + fp,
       notPatch},
      {"byte 3 of the magic not NUL", t, patchHeader(3000, 3000, 0, "QVZ!") + fp, notPatch},
      {"magic in lower case", t, patchHeader(3000, 3000, 0, std::string("qvz\0", 4)) + fp,
       notPatch},
      {"wrong size, fingerprint cut short", t, patchHeader(2999, 3000, 0) + fp.substr(0, 10),
       "GAME.EXE is not of the expected size.\n"},
      {"negative oldSize", t, patchHeader(-1, 3000, 0) + fp,
       "GAME.EXE is not of the expected size.\n"},
      {"fingerprint of 255 bytes", t, patchHeader(3000, 3000, 0) + fp.substr(0, 255),
       "Error reading GAME.PAT\n"},
      {"fingerprint differs", t, patchHeader(3000, 3000, 0) + wrongFp,
       "Finger print mismatch on index #1\nYour current GAME.EXE is either not v.1.00 or "
       "damaged\n"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", c.targetData, c.patchData}};
    RunResult r = runEntries(dir, entries);
    // Each message follows the "finger print:" text without a dot, even the mismatch, which is at
    // index 1.
    expectFailure(dir, entries, r, verifying("GAME.EXE") + c.message);
  }
  {
    SCOPED_TRACE("empty patch data file");
    TempDir dir;
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", t, ""}};
    // This has to be written by hand, as runEntries takes empty patch data for a missing file. An
    // existing empty file opens and then fails to yield a header, hence the reading error instead
    // of the opening one.
    dir.write("GAME.PAT", "");
    RunResult r = runEntries(dir, entries);
    expectFailure(dir, entries, r, verifying("GAME.EXE") + "Error reading GAME.PAT\n");
  }
  {
    SCOPED_TRACE("patch data file is a directory");
    TempDir dir;
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", t, ""}};
    // The directory must exist before the run and is reported like a missing file, as one that
    // cannot be opened.
    ASSERT_EQ(mkdir(dir.at("GAME.PAT").c_str(), 0755), 0);
    RunResult r = runEntries(dir, entries);
    expectFailure(dir, entries, r, verifying("GAME.EXE") + "Could not open GAME.PAT for input\n");
  }
}

TEST(Verification, SizeComparedIn64Bits) {
  // A sparse target of 4 GiB + 5 bytes is not of size 5.
  TempDir dir;
  // The files are made by hand here because runEntries would write the target with its empty data
  // instead of the sparse one.
  std::vector<Entry> entries = {{"HUGE.DAT", "HUGE.PAT", "", ""}};
  dir.write("UPG.PDF", describe(entries).bytes());
  int fd = open(dir.at("HUGE.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Cut to 32 bits this length would be 5, just what the header says. Extending the file with
  // ftruncate leaves a hole that reads as zeros, without writing 4 GiB.
  ASSERT_EQ(ftruncate(fd, (int64_t{1} << 32) + 5), 0);
  close(fd);
  // The zero fingerprint fits a five-byte file of zeros, so a size cut to 32 bits would let the
  // target pass; only the full comparison rejects it.
  dir.write("HUGE.PAT", patchHeader(5, 5, 0) + std::string(256, '\0'));
  RunResult r = runUpgradeIn(dir);
  expectFailure(dir, entries, r, verifying("HUGE.DAT") + "HUGE.DAT is not of the expected size.\n");
}

TEST(Verification, LargeTargetSampledPastItsMiddle) {
  // Of a target of 256 * 257 bytes or more only samples 0 to 128 lie in it.
  TempDir dir;
  std::string data = randomBytes(256 * 257 + 10, 21);
  std::string patch = xorPatch(data, data);
  // This checks the harness's own patch first, so that the run below really meets the 0xFF
  // samples.
  for (size_t j = 129; j < 256; ++j) EXPECT_EQ(patch[14 + j], '\xFF');
  std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", data, patch}};
  RunResult r = runEntries(dir, entries);
  std::string expected = frameFor(describe(entries)) + validText("GAME.EXE");
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
}

TEST(Verification, DamagedBodyPassesAndTheSecondOfThreeStopsThePhase) {
  TempDir dir;
  std::string a = randomBytes(100, 1), b = randomBytes(200, 2), c = randomBytes(300, 3);
  std::string bad = prefixFor(b);
  // Sample 5 is printed as index 6, too early for any dot.
  bad[14 + 5] = static_cast<char>(bad[14 + 5] ^ 0x10);
  // A's body is cut short: verification never reads it.
  std::vector<Entry> entries = {{"A.DAT", "A.PAT", a, prefixFor(a) + "x"},
                                {"B.DAT", "B.PAT", b, bad},
                                {"C.DAT", "C.PAT", c, "not even a header"}};
  // C's patch data file would fail too, but its message must not appear, since the phase ends with
  // B.
  RunResult r = runEntries(dir, entries);
  expectFailure(dir, entries, r,
                validText("A.DAT") + verifying("B.DAT") +
                    "Finger print mismatch on index #6\nYour current B.DAT is either not v.1.00 "
                    "or damaged\n");
}

TEST(Verification, EmptyFileListVerifiesNothing) {
  TempDir dir;
  RunResult r = runEntries(dir, {});
  std::string frame = frameFor(describe({}));
  EXPECT_EQ(r.out.substr(0, frame.size()), frame);
  // The text must be absent from the whole output, not just from the part after the frame.
  EXPECT_EQ(r.out.find("Verifying"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
