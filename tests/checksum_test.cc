// Upgrades made by mkupgrade with their checksum file, applied by the real
// upgrade program: a damaged installed file or patch data file that the
// fingerprint cannot see is caught before anything changes, a checksum file
// that cannot be used stops the run at the load, and a product that is
// already upgraded is recognised, also by --check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "description/checksums.h"
#include "patchdata/format.h"
#include "patchdata/hashing.h"
#include "tests/harness/workspace.h"

namespace {

constexpr char kSums[] = "UPG102.SUM";
constexpr size_t kBigSize = 5 * 1024 * 1024;

// Three changed files: a big one with sparse changes and a tail (change
// records), a dense one (XOR body) and a small text; and one unchanged.
struct Release {
  Workspace ws;
  std::string game, gameNew, levels, levelsNew;
  Release() {
    game = randomBytes(kBigSize, 11);
    gameNew = game;
    for (size_t i = 100; i < gameNew.size(); i += 40000) gameNew[i] ^= 0x21;
    gameNew += randomBytes(3000, 12);
    levels = randomBytes(20000, 13);
    levelsNew = levels;
    for (size_t i = 0; i < levelsNew.size(); i += 2) levelsNew[i] ^= 0x5A;
    ws.putOld("GAME.EXE", game, 0755);
    ws.putNew("GAME.EXE", gameNew, 0755);
    ws.putOld("LEVELS.DAT", levels);
    ws.putNew("LEVELS.DAT", levelsNew);
    ws.putOld("README.TXT", "Version 1.01\n");
    ws.putNew("README.TXT", "Version 1.02, with fixes\n");
    ws.putBoth("SAVE.DAT", "a saved game");
  }
  // The two positional bodies, whose damage only the checksums can see (a
  // delta's decoder refuses most damage itself).
  RunResult build(std::vector<std::string> extra = {}) const {
    BuildArgs a;
    a.extra = extra;
    a.extra.push_back("-q");
    a.extra.push_back("--classic");
    return ws.build(a);
  }
  // The old release with the upgrade unpacked into it, as a user has it.
  void unpack(const TempDir& dir) const {
    for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) dir.write(name, bytes);
    unpackUpgradeOnly(dir);
  }
  void unpackUpgradeOnly(const TempDir& dir) const {
    for (const auto& [name, bytes] : snapshotOf(ws.outDir())) {
      bool program = name.size() > 4 && name.substr(name.size() - 4) == ".EXE";
      dir.write(name, bytes, program ? 0755 : 0644);
    }
  }
};

// An offset of a file of `size` bytes that no fingerprint sample reads.
int64_t unsampledOffset(int64_t size) {
  std::set<int64_t> sampled;
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    sampled.insert(fingerprintOffset(j, size));
  }
  int64_t at = size / 2 + 12345;
  while (sampled.count(at)) ++at;
  return at;
}

bool contains(const std::string& out, const std::string& part) {
  return out.find(part) != std::string::npos;
}

class Checksums : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_ = new Release;
    RunResult built = release_->build();
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_TRUE(release_->ws.root.exists(std::string("out/") + kSums));
  }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }
  static Release* release_;
};
Release* Checksums::release_ = nullptr;

TEST_F(Checksums, WritesSha256sumLinesWithTheOldOnesAsComments) {
  std::string text = readFileAt(release_->ws.outDir() + "/" + kSums);
  EXPECT_EQ(text.substr(0, text.find('\n')), "# upkit checksums 1");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Six lines for three files, the old one first; names as in the release.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 7u);
  EXPECT_TRUE(contains(text, "\n#old ")) << text;
  EXPECT_TRUE(contains(text, "  GAME.EXE\n")) << text;
  EXPECT_FALSE(contains(text, "SAVE.DAT")) << text;
  // The old release passes its #old lines, made into checksum lines.
  TempDir old;
  release_->unpack(old);
  std::string oldLines;
  for (size_t pos = 0; (pos = text.find("#old ", pos)) != std::string::npos; pos += 5) {
    oldLines += text.substr(pos + 5, text.find('\n', pos) + 1 - pos - 5);
  }
  old.write("OLD.SUM", oldLines);
  RunResult check = runProgram("/usr/bin/sha256sum", old.path(), {.args = {"-c", "--strict", "OLD.SUM"}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(Checksums, NoChecksumsLeavesTheFileOut) {
  Workspace ws;
  ws.putOld("A.TXT", "old");
  ws.putNew("A.TXT", "new!");
  BuildArgs a;
  a.extra = {"--no-checksums"};
  RunResult built = ws.build(a);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(namesIn(ws.outDir()), (std::vector<std::string>{"A.PAT", "UPG102.EXE", "UPG102.PDF"}));
  EXPECT_FALSE(contains(built.out, ".SUM")) << built.out;
}

// A byte that no sample reads: the fingerprint passes, the old checksum
// does not. Without the checksum file the same run goes through, as it
// always did.
TEST_F(Checksums, ChangedByteThatNoSampleHitsIsCaughtWithNothingChanged) {
  TempDir dir;
  release_->unpack(dir);
  std::string damaged = release_->game;
  int64_t at = unsampledOffset(static_cast<int64_t>(damaged.size()));
  damaged[static_cast<size_t>(at)] ^= 0x01;
  dir.write("GAME.EXE", damaged, 0755);
  auto before = dir.snapshot();
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "GAME.EXE is valid.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Your current GAME.EXE is either not v.1.01 or damaged\n"
                              "\nCould not successfully patch GAME.EXE\n\n\aPatch failed."))
      << r.out;
  EXPECT_FALSE(contains(r.out, "GAME.EXE successfully patched")) << r.out;
  EXPECT_EQ(firstDifference(dir.snapshot(), before), "");
  EXPECT_EQ(dir.snapshot().size(), before.size());

  TempDir plain;
  release_->unpack(plain);
  plain.write("GAME.EXE", damaged, 0755);
  ASSERT_EQ(unlink(plain.at(kSums).c_str()), 0);
  RunResult unchecked = runUpgradeIn(plain);
  EXPECT_EQ(unchecked.status, 0) << unchecked.out;
}

// A patch data body damaged behind an intact header and fingerprint, in
// both body kinds: the new checksum catches it, and no installed file
// changes.
TEST_F(Checksums, DamagedPatchBodyIsCaughtWithNothingChanged) {
  struct Case {
    const char* patch;
    const char* target;
    int64_t offsetInBody;
  } cases[] = {{"GAME.PAT", "GAME.EXE", 7}, {"LEVELS.PAT", "LEVELS.DAT", 5000}};
  for (const Case& c : cases) {
    TempDir dir;
    release_->unpack(dir);
    std::string patch = dir.read(c.patch);
    patch[kPatchPrefixSize + static_cast<size_t>(c.offsetInBody)] ^= 0x04;
    dir.write(c.patch, patch);
    auto expected = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, 2) << c.patch << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, std::string("The new ") + c.target +
                                    " does not match its checksum\n\nCould not successfully "
                                    "patch " + c.target + "\n\n\aPatch failed."))
        << r.out;
    // The entries before the failing one keep their new files, as after
    // any failed build; no installed file changed.
    if (std::string(c.target) == "LEVELS.DAT") expected["GAME.NEW"] = release_->gameNew;
    EXPECT_EQ(firstDifference(dir.snapshot(), expected), "") << c.patch;
    EXPECT_EQ(dir.snapshot().size(), expected.size()) << c.patch;
  }
}

TEST_F(Checksums, UnusableChecksumFileStopsAtTheLoad) {
  const std::string good = readFileAt(release_->ws.outDir() + "/" + kSums);
  // The text without the old or the new line of one file.
  auto without = [&](const std::string& name, bool oldLine) {
    std::string out, rest = good;
    for (size_t pos = 0; pos < good.size();) {
      size_t end = good.find('\n', pos) + 1;
      std::string line = good.substr(pos, end - pos);
      bool isOld = line.compare(0, 5, "#old ") == 0;
      if (!(line.size() > name.size() + 3 && line.substr(line.size() - name.size() - 3) ==
                                                  "  " + name + "\n" && isOld == oldLine)) {
        out += line;
      }
      pos = end;
    }
    return out;
  };
  const std::string firstSumLine =
      good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n'));
  struct Case {
    const char* what;
    std::string name;   // the checksum file's name on disk
    std::string bytes;  // empty with isDirectory
    bool isDirectory;
    std::string message;
  } cases[] = {
      {"a directory", kSums, "", true, "Could not read the checksum file UPG102.SUM\n"},
      {"empty", kSums, "", false, "UPG102.SUM is not a checksum file of this program\n"},
      {"another kind", kSums, "# other checksums 1\n" + good.substr(good.find('\n') + 1), false,
       "UPG102.SUM is not a checksum file of this program\n"},
      {"a description in its place", kSums, readFileAt(release_->ws.outDir() + "/UPG102.PDF"),
       false, "UPG102.SUM is not a checksum file of this program\n"},
      {"no new line for a file", kSums, without("LEVELS.DAT", false), false,
       "UPG102.SUM lacks a checksum for LEVELS.DAT\n"},
      {"no old line for a file", "upg102.sum", without("README.TXT", true), false,
       "UPG102.SUM lacks a checksum for README.TXT\n"},
      {"a line for a file not upgraded", kSums,
       good + std::string(64, '0') + "  SAVE.DAT\n", false,
       "UPG102.SUM holds a checksum for SAVE.DAT, which UPG102.PDF does not upgrade\n"},
      {"a damaged line", kSums, good + "zz\n", false,
       "Line 8 of UPG102.SUM is damaged\n"},
      {"a line twice", kSums, good + firstSumLine, false,
       "UPG102.SUM holds two checksums of the same kind for GAME.EXE\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    release_->unpack(dir);
    ASSERT_EQ(unlink(dir.at(kSums).c_str()), 0);
    if (c.isDirectory) {
      ASSERT_EQ(mkdir(dir.at(c.name).c_str(), 0755), 0);
    } else {
      dir.write(c.name, c.bytes);
    }
    auto before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, 13) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out, c.message + "\aPatch failed.") << c.what;
    EXPECT_EQ(firstDifference(dir.snapshot(), before), "") << c.what;
  }
}

TEST_F(Checksums, CheckReportsEachFileAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    int status;
    std::vector<std::string> parts;
  } cases[] = {
      {"ready", [](const TempDir&) {}, 0,
       {"GAME.EXE is ready to be upgraded.\n", "LEVELS.DAT is ready to be upgraded.\n",
        "README.TXT is ready to be upgraded.\n", "The upgrade can be applied.\n"}},
      {"a byte no sample hits",
       [](const TempDir& d) {
         std::string g = release_->game;
         g[static_cast<size_t>(unsampledOffset(static_cast<int64_t>(g.size())))] ^= 0x40;
         d.write("GAME.EXE", g, 0755);
       },
       1,
       {"GAME.EXE is damaged or not v.1.01.\n", "LEVELS.DAT is ready to be upgraded.\n",
        "\aThe upgrade cannot be applied.\n"}},
      {"one file already new",
       [](const TempDir& d) { d.write("README.TXT", "Version 1.02, with fixes\n"); }, 1,
       {"GAME.EXE is ready to be upgraded.\n", "README.TXT is already at v.1.02.\n",
        "\aThe upgrade cannot be applied.\n"}},
      {"all already new",
       [](const TempDir& d) {
         for (const auto& [name, bytes] : snapshotOf(release_->ws.newDir())) d.write(name, bytes);
       },
       1,
       {"GAME.EXE is already at v.1.02.\n", "LEVELS.DAT is already at v.1.02.\n",
        "Every file is already at v.1.02: there is nothing to upgrade.\n"}},
      {"no checksum file, ready",
       [](const TempDir& d) { ASSERT_EQ(unlink(d.at(kSums).c_str()), 0); }, 0,
       {"GAME.EXE is ready to be upgraded.\n", "The upgrade can be applied.\n"}},
      {"no checksum file, a sample differs",
       [](const TempDir& d) {
         ASSERT_EQ(unlink(d.at(kSums).c_str()), 0);
         std::string g = release_->game;
         g[static_cast<size_t>(fingerprintOffset(3, static_cast<int64_t>(g.size())))] ^= 1;
         d.write("GAME.EXE", g, 0755);
       },
       1, {"GAME.EXE is damaged or not v.1.01.\n", "\aThe upgrade cannot be applied.\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    release_->unpack(dir);
    c.setup(dir);
    auto before = dir.snapshot();
    RunResult r = runUpgradeIn(dir, {.args = {"--check"}});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    for (const std::string& part : c.parts) {
      EXPECT_TRUE(contains(r.out, part)) << c.what << ": " << part << "\n" << r.out;
    }
    EXPECT_TRUE(r.out.size() > closingRule().size() &&
                r.out.substr(r.out.size() - closingRule().size()) == closingRule())
        << c.what << "\n" << r.out;
    EXPECT_EQ(firstDifference(dir.snapshot(), before), "") << c.what;
    EXPECT_EQ(dir.snapshot().size(), before.size()) << c.what;
  }
  // Words after --check leave it a dry run.
  TempDir dir;
  release_->unpack(dir);
  auto before = dir.snapshot();
  RunResult r = runUpgradeIn(dir, {.args = {"--check", "now"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "The upgrade can be applied.\n")) << r.out;
  EXPECT_EQ(firstDifference(dir.snapshot(), before), "");
}

// The upgrade unpacked a second time over the upgraded product: the run
// says in one line that there is nothing to do and changes nothing. With
// one file put back to its old release, the run is refused.
TEST_F(Checksums, SecondRunOfAnUnpackedUpgradeChangesNothing) {
  TempDir dir;
  release_->unpack(dir);
  RunResult first = runUpgradeIn(dir);
  ASSERT_EQ(first.status, 0) << first.out;
  release_->unpackUpgradeOnly(dir);
  auto before = dir.snapshot();
  RunResult again = runUpgradeIn(dir);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(contains(again.out, "\nGAME.EXE is already at v.1.02.\n\n")) << again.out;
  std::string last = "Every file is already at v.1.02: there is nothing to upgrade.\n" + closingRule();
  EXPECT_EQ(again.out.substr(again.out.size() - std::min(again.out.size(), last.size())), last);
  EXPECT_FALSE(contains(again.out, "Patching")) << again.out;
  EXPECT_EQ(firstDifference(dir.snapshot(), before), "");
  EXPECT_EQ(dir.snapshot().size(), before.size());

  dir.write("LEVELS.DAT", release_->levels);
  before = dir.snapshot();
  RunResult mixed = runUpgradeIn(dir);
  EXPECT_EQ(mixed.status, 1) << mixed.out;
  EXPECT_TRUE(contains(mixed.out, "LEVELS.DAT is valid.\n")) << mixed.out;
  EXPECT_EQ(firstDifference(dir.snapshot(), before), "");
}

std::string sha256Of(const std::string& bytes) {
  Sha256 h;
  sha256Start(&h);
  sha256Add(&h, bytes.data(), bytes.size());
  return digestHex(sha256End(&h));
}

// inspect shows each file's two checksums, checked against the description
// beside the checksum file, and says what is wrong with a damaged one.
TEST_F(Checksums, InspectShowsAndChecksTheChecksumFile) {
  RunResult r = runProgram(mkupgradeBin(), release_->ws.root.path(),
                           {.args = {"inspect", std::string("out/") + kSums}});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& part :
       {std::string("out/UPG102.SUM: checksum file, "), std::string("  checkedAgainst UPG102.PDF\n"),
        "  old README.TXT " + sha256Of("Version 1.01\n") + "\n",
        "  new README.TXT " + sha256Of("Version 1.02, with fixes\n") + "\n",
        "  old GAME.EXE   " + sha256Of(release_->game) + "\n"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
  // Inspected as a part of the upgrade it ships in.
  RunResult set = runProgram(mkupgradeBin(), release_->ws.root.path(), {.args = {"inspect", "out"}});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_TRUE(contains(set.out, "  UPG102.SUM: checksums, ")) << set.out;

  TempDir dir;
  const std::string good = readFileAt(release_->ws.outDir() + "/" + kSums);
  dir.write("UPG102.PDF", readFileAt(release_->ws.outDir() + "/UPG102.PDF"));
  dir.write("UPG102.SUM", good + std::string(64, 'a') + "  SAVE.DAT\n");
  dir.write("ALONE.SUM", good);
  struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"UPG102.SUM", "DAMAGED: line 8 names SAVE.DAT, which UPG102.PDF does not upgrade"},
      {"ALONE.SUM", "DAMAGED: no description ALONE.PDF beside it"},
  };
  for (const auto& c : cases) {
    RunResult bad = runProgram(mkupgradeBin(), dir.path(), {.args = {"inspect", c.file}});
    EXPECT_EQ(bad.status, 1) << c.file;
    EXPECT_TRUE(contains(bad.out, c.says)) << c.file << "\n" << bad.out;
  }
}

// A delta body reads its old file only where its steps point; its target is
// still proved whole, and its new file too.
TEST(ChecksumDelta, DeltaEntriesAreProvedWhole) {
  SKIP_UNLESS_DELTAS();
  std::string oldData = randomBytes(300000, 21);
  std::string newData = oldData.substr(150000) + "inserted" + oldData.substr(0, 150000);
  std::string patch = deltaPatch(oldData, newData);
  Description d;
  d.entries.push_back({"GAME.DAT", "GAME.PAT", "", "GAME.NEW"});
  UpgradeInfo info{};
  FileEntry e{};
  strcpy(e.targetName, "GAME.DAT");
  info.entries = {e};
  auto digestOf = [](const std::string& bytes) {
    Sha256 h;
    sha256Start(&h);
    sha256Add(&h, bytes.data(), bytes.size());
    return sha256End(&h);
  };
  std::vector<EntryChecksums> sums = {{digestOf(oldData), digestOf(newData)}};
  std::string damagedOld = oldData;
  damagedOld[static_cast<size_t>(unsampledOffset(static_cast<int64_t>(oldData.size())))] ^= 2;
  std::vector<EntryChecksums> wrongNew = {{digestOf(oldData), digestOf(newData + "x")}};
  struct Case {
    const char* what;
    std::string target;
    std::vector<EntryChecksums> sums;
    int status;
  } cases[] = {{"good", oldData, sums, 0},
               {"a byte no sample hits", damagedOld, sums, 1},
               {"a new file unlike its checksum", oldData, wrongNew, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("UPG.PDF", d.bytes());
    dir.write("GAME.DAT", c.target);
    dir.write("GAME.PAT", patch);
    dir.write("UPG.SUM", encodeChecksums(info, c.sums));
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    EXPECT_EQ(dir.read("GAME.DAT"), c.status == 0 ? newData : c.target) << c.what;
    EXPECT_FALSE(dir.exists("GAME.NEW")) << c.what;
  }
}

// The first offset from `at` on, in steps of `step` (1 or -1), that no
// fingerprint sample reads.
int64_t unsampledFrom(int64_t size, int64_t at, int step) {
  std::set<int64_t> sampled;
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    sampled.insert(fingerprintOffset(j, size));
  }
  while (sampled.count(at)) at += step;
  return at;
}

std::string summaryLine(const std::string& out, const std::string& name) {
  size_t at = out.find("  " + name + " ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// A delta's steps read the old file in any order; the old checksum must
// still cover every old byte, each once: read in order where the steps go
// back, jump ahead or repeat, and read on to the end after the last step.
// The old files are many stream buffers long, so that every jump of the
// steps leaves the buffer they were in. Each damage falls where no
// fingerprint sample reads: one in bytes the steps copy, one in bytes they
// never touch.
TEST(ChecksumDelta, TheOldFileIsProvedWholeWhereverTheStepsRead) {
  SKIP_UNLESS_DELTAS();
  constexpr int64_t kQuarter = 256 * 1024;
  const std::string old = randomBytes(4 * kQuarter, 31);
  auto part = [&](int64_t from, int64_t n) {
    return old.substr(static_cast<size_t>(from), static_cast<size_t>(n));
  };
  const std::string a = part(0, kQuarter), b = part(kQuarter, kQuarter),
                    c = part(2 * kQuarter, kQuarter), d = part(3 * kQuarter, kQuarter);
  const int64_t size = 4 * kQuarter;
  const int64_t last = unsampledFrom(size, size - 1, -1);
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 37) + " of the new file\n";
  struct Case {
    const char* what;
    std::string oldData, newData;
    std::vector<int64_t> damageAt;  // copied bytes first, then bytes never copied
  } cases[] = {
      {"a copy back to the start", old, c + a + "new bytes",
       {unsampledFrom(size, 1000, 1), unsampledFrom(size, kQuarter + 500, 1),
        unsampledFrom(size, 3 * kQuarter + 9, 1)}},
      {"repeated copies", old, a + a + part(100, 50000) + b + a,
       {unsampledFrom(size, 120, 1), unsampledFrom(size, 2 * kQuarter + 77, 1)}},
      {"a skip forward over two buffers", old, a + "inserted" + c + d,
       {unsampledFrom(size, 2 * kQuarter + 3, 1), unsampledFrom(size, kQuarter + 40000, 1)}},
      {"a short skip forward", old, part(0, 300000) + part(300200, size - 300200),
       {unsampledFrom(size, 290000, 1), unsampledFrom(size, 300100, 1)}},
      {"copies up to the last old byte, then back", old, "head" + d + part(0, 1000),
       {last, unsampledFrom(size, kQuarter + 5, 1)}},
      {"an old file of 0 bytes", "", text, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Workspace ws;
    ws.putOld("GAME.DAT", k.oldData);
    ws.putNew("GAME.DAT", k.newData);
    RunResult made = ws.build();
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NE(summaryLine(made.out, "GAME.DAT").find(" delta "), std::string::npos) << made.out;
    auto unpacked = [&ws](const TempDir& dir) {
      for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) dir.write(name, bytes);
      for (const auto& [name, bytes] : snapshotOf(ws.outDir())) {
        bool program = name.size() > 4 && name.substr(name.size() - 4) == ".EXE";
        dir.write(name, bytes, program ? 0755 : 0644);
      }
    };
    TempDir good;
    unpacked(good);
    RunResult r = runUpgradeIn(good);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(good.read("GAME.DAT"), k.newData);
    for (int64_t at : k.damageAt) {
      TempDir dir;
      unpacked(dir);
      std::string damaged = k.oldData;
      damaged[static_cast<size_t>(at)] ^= 0x10;
      dir.write("GAME.DAT", damaged);
      auto before = dir.snapshot();
      RunResult bad = runUpgradeIn(dir);
      EXPECT_EQ(bad.status, 1) << "damage at " << at << "\n" << bad.out;
      EXPECT_TRUE(contains(bad.out, "GAME.DAT is valid.\n")) << bad.out;
      EXPECT_TRUE(contains(bad.out, "Your current GAME.DAT is either not v.1.01 or damaged\n"
                                    "\nCould not successfully patch GAME.DAT\n\n\aPatch failed."))
          << "damage at " << at << "\n" << bad.out;
      EXPECT_EQ(firstDifference(dir.snapshot(), before), "") << "damage at " << at;
      EXPECT_EQ(dir.snapshot().size(), before.size()) << "damage at " << at;
    }
  }
}

TEST(ChecksumHelp, HelpListsCheck) {
  TempDir dir;
  RunResult r = runUpgradeIn(dir, {.args = {"-h"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "--check")) << r.out;
}

}  // namespace
