// The commit phase seen from outside: what a complete run, a replacement
// that fails and a failed earlier phase leave in the directory.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/harness/product.h"
#include "tests/harness/trace.h"

namespace {

mode_t modeOf(const TempDir& dir, const std::string& name) {
  struct stat st;
  EXPECT_EQ(stat(dir.at(name).c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

TEST(Commit, CompleteRunReplacesEveryTargetAndRemovesThePatchMaterial) {
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.install(dir);
  EXPECT_TRUE(upgradeCompletes(dir, p, successTextUpToGreeting(p) + closingRule()));
  if (upgradeIsWindows()) return;  // Windows files have no permission bits
  for (const ProductFile& f : p.files) EXPECT_EQ(modeOf(dir, f.target), f.mode) << f.target;
}

TEST(Commit, BugFixListAndUnnamedFilesStay) {
  TempDir dir;
  Product p = smallProduct();
  p.install(dir);
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out.substr(0, successTextUpToGreeting(p).size()), successTextUpToGreeting(p));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
}

// Names are found the DOS way: the lower-case files on disk are replaced and
// deleted under the upper-case names of the description.
TEST(Commit, NamesAreFoundIgnoringLetterCase) {
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.description = "upg.pdf";
  p.program = "upg.exe";
  p.files[0].target = "game.exe";
  p.files[1].patch = "data.pat";
  p.install(dir);
  // The description holds upper-case names for the files stored lower-case.
  Description d = p.describe();
  d.entries[0].target = "GAME.EXE";
  d.entries[1].patch = "DATA.PAT";
  dir.write("upg.pdf", d.bytes());
  EXPECT_TRUE(upgradeCompletes(dir, p));
}

TEST(Commit, EmptyFileListDeletesDescriptionAndProgram) {
  TempDir dir;
  Product p;
  p.bugList.clear();
  p.install(dir);
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, frameFor(p.describe()) + "Deleting patch files.\n\nEnjoy Demo v.1.01!\n\n" +
                       closingRule());
  EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
}

// A failed verification or patching phase changes nothing that was there;
// only the outputs of entries patched before a failing one are added. Once
// the cause is gone, the same upgrade runs through.
TEST(Commit, FailedEarlierPhaseLeavesDirectoryAsItWas) {
  struct Case {
    const char* what;
    int status;
    size_t outputsKept;  // outputs of the entries before the failing one
  };
  for (const Case& c : {Case{"verify", 1, 0}, Case{"patch", 2, 1}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Product p = smallProduct();
    p.install(dir);
    const ProductFile& bad = p.files[1];
    std::string goodPatch = dir.read(bad.patch);
    std::string goodTarget = dir.read(bad.target);
    if (std::string(c.what) == "verify") {
      dir.write(bad.target, goodTarget + "x", bad.mode);  // not the old version
    } else {
      dir.write(bad.patch, goodPatch.substr(0, goodPatch.size() - 3));  // body cut short
    }
    std::map<std::string, std::string> before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, c.status) << r.out;
    std::map<std::string, std::string> expected = before;
    for (size_t i = 0; i < c.outputsKept; ++i) expected[p.files[i].output] = p.files[i].newData;
    EXPECT_TRUE(sameFiles(dir.snapshot(), expected));

    dir.write(bad.target, goodTarget, bad.mode);
    dir.write(bad.patch, goodPatch);
    EXPECT_TRUE(upgradeCompletes(dir, p));
  }
}

// A rename that the system refuses: the program runs as nobody in a sticky,
// world-writable directory, where it may not replace the one target that
// belongs to root.
TEST(Commit, ReplacementThatFailsIsReportedAndKeepsWhatARerunNeeds) {
  SKIP_ON_WINDOWS(kNoOtherUser);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.install(dir);
  const ProductFile& stuck = p.files[1];
  RunOptions opt;
  if (!makeTargetStuck(dir, stuck, &opt)) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(chmod(dir.at(stuck.target).c_str(), 0644), 0);

  RunResult r = runUpgradeIn(dir, opt);
  EXPECT_EQ(r.out, commitFailedText(p, "Could not replace DATA.DAT with DATA.NEW"));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(keptForANextRun(dir, p, stuck));
  EXPECT_FALSE(dir.exists(p.files[0].patch));
  EXPECT_FALSE(dir.exists(p.files[2].patch));
  EXPECT_FALSE(dir.exists(p.files[0].output));
  EXPECT_FALSE(dir.exists(p.files[2].output));

  // Once the cause is gone, the next run finishes the commit from the journal.
  releaseStuckTarget(dir, stuck, opt);
  EXPECT_TRUE(upgradeCompletes(dir, p, resumedTextUpToGreeting(p) + closingRule(), opt));
}

// The commit changes nothing unless every output is there and the journal
// is on the disk; the description file stays, and the upgrade can be run
// again.
TEST(Commit, MissingOutputOrUnwritableJournalChangesNothing) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProductWithoutBugList();
  {
    SCOPED_TRACE("an output removed after the patching phase");
    TempDir dir;
    p.install(dir);
    TraceResult counted = runUpgradeTraced(dir, TraceOptions());
    ASSERT_EQ(counted.run.status, 0);
    TempDir again;
    p.install(again);
    std::map<std::string, std::string> before = again.snapshot();
    TraceOptions opt;
    // Pausing before the patching phase's last write, the change right
    // before the journal's: every output exists, and the commit is next.
    opt.pauseBeforeChange = static_cast<int>(
        std::find(counted.log.begin(), counted.log.end(), "openat " + journalTempOf(p)) -
        counted.log.begin());
    opt.whilePaused = [&] { unlink(again.at(p.files[1].output).c_str()); };
    TraceResult t = runUpgradeTraced(again, opt);
    EXPECT_EQ(t.run.out, commitFailedText(p, "Could not replace DATA.DAT with DATA.NEW"));
    EXPECT_EQ(t.run.status, 3);
    std::map<std::string, std::string> expected = withOutputs(before, p);
    expected.erase(p.files[1].output);
    EXPECT_TRUE(sameFiles(again.snapshot(), expected));
    EXPECT_TRUE(upgradeCompletes(again, p));
  }
  {
    SCOPED_TRACE("the journal cannot be written");
    TempDir dir;
    p.install(dir);
    std::map<std::string, std::string> before = dir.snapshot();
    ASSERT_EQ(mkdir(dir.at(journalTempOf(p)).c_str(), 0755), 0);
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, commitFailedText(p, "Could not write the upgrade journal UPG.JNL"));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(sameFiles(dir.snapshot(), withOutputs(before, p)));
    ASSERT_EQ(rmdir(dir.at(journalTempOf(p)).c_str()), 0);
    EXPECT_TRUE(upgradeCompletes(dir, p));
  }
}

}  // namespace

namespace {

// A flush that fails, made to fail by the tracer. Whatever could be lost by
// a power cut after it stays recorded: the journal's own flushes refuse the
// commit before any change, the flush after the renames keeps the journal
// and ends incomplete, and a second run completes the upgrade. Only the
// flush after the journal's delete, when every rename is on the disk
// already, lets the run succeed.
TEST(Commit, FailedFlushKeepsWhatANextRunNeeds) {
  SKIP_UNLESS_TRACEABLE();
  if (!tracerCanFailCalls()) GTEST_SKIP() << "the tracer cannot fail calls here";
  Product p = smallProductWithoutBugList();
  std::string full = successTextUpToGreeting(p);
  std::string noJournal = commitFailedText(p, "Could not write the upgrade journal " + journalOf(p));
  struct Case {
    const char* call;
    int number;
    std::string out;
    int status;
    bool journalKept;
  };
  const Case cases[] = {
      {"fsync UPG.JNT", 1, noJournal, 3, false},
      {"fsync .", 1, noJournal, 3, false},
      {"fsync .", 2, commitFailedText(p, "Could not flush the directory's changes to the disk"), 3,
       true},
      {"fsync .", 3, full + closingRule(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.number));
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.failCall = c.call;
    opt.failNumber = c.number;
    TraceResult t = runUpgradeTraced(dir, opt);
    EXPECT_TRUE(t.failed);
    EXPECT_EQ(t.run.out, c.out);
    EXPECT_EQ(t.run.status, c.status);
    EXPECT_EQ(dir.exists(journalOf(p)), c.journalKept);
    EXPECT_FALSE(dir.exists(journalTempOf(p)));
    if (c.status == 0) {
      EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
      continue;
    }
    EXPECT_TRUE(eachTargetOldOrNew(dir, p));
    RunResult again = runUpgradeIn(dir);
    EXPECT_EQ(again.out, (c.journalKept ? resumedTextUpToGreeting(p) : full) + closingRule());
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
  }
}

}  // namespace

namespace {

// Outputs are created under exactly their names, and only those names are
// ever removed: when the output cannot even be created, a file of the user's
// that matches its name but for letter case stays.
TEST(Commit, FailedOutputLeavesTheUsersFileOfALikeName) {
  SKIP_UNLESS_TRACEABLE();
  if (!tracerCanFailCalls()) GTEST_SKIP() << "the tracer cannot fail calls here";
  Product p = smallProduct();
  p.bystanders["game.new"] = "the user's own file";
  TempDir dir;
  p.install(dir);
  std::map<std::string, std::string> before = dir.snapshot();
  TraceOptions opt;
  opt.failCall = "openat GAME.NEW";
  opt.failErrno = EACCES;
  TraceResult t = runUpgradeTraced(dir, opt);
  EXPECT_TRUE(t.failed);
  EXPECT_EQ(t.run.status, 2) << t.run.out;
  EXPECT_NE(t.run.out.find("Could not open GAME.NEW for output\n"), std::string::npos) << t.run.out;
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
}

}  // namespace
