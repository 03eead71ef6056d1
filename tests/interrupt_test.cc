// Runs stopped by SIGKILL at every file-system change and at random moments,
// and break requests that come during the commit.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <set>

#include "tests/harness/loop_image.h"
#include "tests/harness/product.h"
#include "tests/harness/trace.h"

namespace {

// The index (1-based) of the first logged change that starts with `prefix`.
int firstChange(const TraceResult& t, const std::string& prefix) {
  for (size_t i = 0; i < t.log.size(); ++i) {
    if (t.log[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

std::string logText(const TraceResult& t) {
  std::string s;
  for (const std::string& line : t.log) s += line + "\n";
  return s;
}

// Every file left is one the run knows: the product's, the upgrade's, or
// the bystanders.
::testing::AssertionResult onlyKnownFiles(const TempDir& dir, const Product& p) {
  std::set<std::string> known = {p.description, p.program, p.bugList, journalOf(p),
                                 journalTempOf(p)};
  for (const auto& [name, bytes] : p.bystanders) known.insert(name);
  for (const ProductFile& f : p.files) known.insert({f.target, f.patch, f.output});
  for (const auto& [name, bytes] : dir.snapshot()) {
    if (!known.count(name)) return ::testing::AssertionFailure() << "unexpected file " << name;
  }
  return ::testing::AssertionSuccess();
}

// The signals that end the program.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The tracer follows one thread; a change made by another would escape it.
// Where outputs share the targets' blocks, threads start that only read the
// shared runs back for the outputs' sums (patchdata/run_sums.h).
TraceResult countChanges(const Product& p, bool readersMayStart = false) {
  TempDir dir;
  p.install(dir);
  TraceResult t = runUpgradeTraced(dir, TraceOptions());
  EXPECT_EQ(t.run.status, 0) << t.run.out;
  if (!readersMayStart) {
    EXPECT_EQ(t.threadsStarted, 0);
  }
  EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
  return t;
}

// What a run stopped with `changesMade` of the changes in `full` leaves:
// each target old or new and only known files. Then what a second plain
// run does: with no journal yet it runs the whole upgrade again; with the
// journal in place it finishes the commit from it; killed after the
// journal's delete, the upgrade is complete (with the program's file left,
// unless the run got to its last change), and the second run finds nothing
// to upgrade.
void expectRecoverable(const TempDir& dir, const Product& p, const TraceResult& full,
                       int changesMade) {
  EXPECT_TRUE(eachTargetOldOrNew(dir, p));
  EXPECT_TRUE(onlyKnownFiles(dir, p));
  int journalIn = firstChange(full, "rename " + journalTempOf(p));
  int journalOut = firstChange(full, "unlink " + journalOf(p));
  ASSERT_GT(journalIn, 0) << logText(full);
  ASSERT_GT(journalOut, journalIn) << logText(full);
  RunResult again = runUpgradeIn(dir);
  std::map<std::string, std::string> upgraded = p.upgraded();
  if (changesMade < journalIn) {
    EXPECT_EQ(again.out.substr(0, successTextUpToGreeting(p).size()), successTextUpToGreeting(p));
    EXPECT_EQ(again.status, 0) << again.out;
  } else if (changesMade < journalOut) {
    EXPECT_EQ(again.out.substr(0, resumedTextUpToGreeting(p).size()), resumedTextUpToGreeting(p));
    EXPECT_EQ(again.status, 0) << again.out;
  } else {
    // Past the journal's delete the upgrade is complete; before the last
    // change the program's file is still there.
    EXPECT_EQ(again.out, "Could not find a .PDF file\n\aPatch failed.");
    EXPECT_EQ(again.status, 13);
    if (changesMade < full.changes) upgraded[p.program] = p.programBytes;
  }
  EXPECT_TRUE(sameFiles(dir.snapshot(), upgraded));
}

TEST(Interrupt, KilledBeforeEveryChangeASecondRunCompletes) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProduct();
  TraceResult full = countChanges(p);
  for (int k = 1; k <= full.changes; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k) + ": " + full.log[k - 1]);
    TempDir dir;
    p.install(dir);
    TraceResult t = runUpgradeTraced(dir, {.killBeforeChange = k});
    ASSERT_TRUE(t.killed);
    ASSERT_EQ(t.changes, k - 1);
    expectRecoverable(dir, p, full, t.changes);
  }
}

Product largeProductWithoutBugList() {
  Product p = largeProduct(2 << 20);
  p.bugList.clear();
  return p;
}

// Kills runs of the product at `rounds` random moments; each leaves what a
// second run completes.
void killAtRandomMoments(const Product& p, int rounds, bool readersMayStart = false) {
  TraceResult full = countChanges(p, readersMayStart);
  // Half of the moments fall anywhere, half from the commit's start on
  // (its system calls are few beside the patching phase's).
  int64_t commitFrom = full.changeAt[firstChange(full, "openat " + journalTempOf(p)) - 1];
  std::mt19937_64 rng(20261222);
  std::uniform_int_distribution<int64_t> anywhere(1, full.syscalls);
  std::uniform_int_distribution<int64_t> inCommit(commitFrom, full.syscalls);
  for (int round = 0; round < rounds; ++round) {
    int64_t at = round % 2 ? inCommit(rng) : anywhere(rng);
    SCOPED_TRACE("killed at system call " + std::to_string(at));
    TempDir dir;
    p.install(dir);
    TraceResult t = runUpgradeTraced(dir, {.killAtSyscall = at});
    ASSERT_TRUE(t.killed);
    expectRecoverable(dir, p, full, t.changes);
  }
}

TEST(Interrupt, KilledAtRandomMomentsOfALargeRunASecondRunCompletes) {
  SKIP_UNLESS_TRACEABLE();
  killAtRandomMoments(largeProductWithoutBugList(), 8);
}

// The same where the outputs share the targets' blocks: the temporary
// directories of the runs are made on an XFS image, and the file with
// change records changes only a few bytes, so that its output is mostly
// long shared runs.
TEST(Interrupt, KilledAtRandomMomentsOnXfsASecondRunCompletes) {
  SKIP_UNLESS_TRACEABLE();
  std::string skip;
  auto image = mountOrSkip(kXfs, &skip);
  if (!image) GTEST_SKIP() << skip;
  const char* was = getenv("TMPDIR");
  std::string saved = was != nullptr ? was : "";
  setenv("TMPDIR", image->path().c_str(), 1);
  Product p = largeProductWithoutBugList();
  for (ProductFile& f : p.files) {
    if (!f.records) continue;
    f.newData = f.oldData;
    for (size_t at = 7; at < f.newData.size(); at += 300000) f.newData[at] ^= 0x5A;
  }
  killAtRandomMoments(p, 4, true);
  if (was != nullptr) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// The number of the commit's first rename in a whole run of p; 0 (and a
// failure) when there is none.
int firstReplaceOf(const Product& p) {
  TraceResult full = countChanges(p);
  int firstReplace = firstChange(full, "rename " + p.files[0].output);
  EXPECT_GT(firstReplace, 0) << logText(full);
  return firstReplace;
}

// A run of p that is sent `sig` right before change number `before`,
// started with `sig` ignored when `inheritedIgnored`; the run must leave
// the upgrade complete.
TraceResult signalledRun(const Product& p, int before, int sig, bool inheritedIgnored) {
  TempDir dir;
  p.install(dir);
  TraceOptions opt;
  if (inheritedIgnored) opt.run.ignoredSignals = {sig};
  opt.signalBeforeChange = before;
  opt.signalToSend = sig;
  TraceResult t = runUpgradeTraced(dir, opt);
  EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
  return t;
}

// A break request that comes while the files are being swapped waits for the
// commit's end; the program then ends by it, with no offer and no closing
// rule, and the upgrade is complete. Under nohup, or in a background job, an
// ending signal is inherited as ignored: one that arrives during the commit
// stays ignored when the commit lets the held signals through, and the run
// ends as a normal one.
TEST(Interrupt, EndingSignalDuringTheCommitWaitsForItsEnd) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProduct();
  int firstReplace = firstReplaceOf(p);
  ASSERT_GT(firstReplace, 0);
  for (bool inheritedIgnored : {false, true}) {
    for (int sig : kEndingSignals) {
      SCOPED_TRACE(std::string(strsignal(sig)) +
                   (inheritedIgnored ? ", inherited as ignored" : ""));
      TraceResult t = signalledRun(p, firstReplace, sig, inheritedIgnored);
      if (inheritedIgnored) {
        EXPECT_EQ(t.run.signal, 0);
        EXPECT_EQ(t.run.status, 0);
        EXPECT_EQ(t.run.out, successTextUpToGreeting(p) +
                                 "Press <Enter> to see the list of bug fixes or <ESC> to quit." +
                                 closingRule());
      } else {
        EXPECT_EQ(t.run.signal, sig);
        EXPECT_EQ(t.run.out, successTextUpToGreeting(p));
      }
    }
  }
}

// Outside the commit nothing is held: a signal while the new files are being
// written ends the program at once, and no installed file is changed.
TEST(Interrupt, EndingSignalBeforeTheCommitEndsAtOnce) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProduct();
  TempDir dir;
  p.install(dir);
  TraceResult t = runUpgradeTraced(dir, {.signalBeforeChange = 1, .signalToSend = SIGTERM});
  EXPECT_EQ(t.run.signal, SIGTERM);
  EXPECT_EQ(t.run.out.find("Deleting patch files."), std::string::npos);
  for (const ProductFile& f : p.files) EXPECT_EQ(dir.read(f.target), f.oldData) << f.target;
  EXPECT_TRUE(dir.exists(p.description));
}

// An ending signal while a new file is being written: that file is deleted,
// the program says in one line that the upgrade was interrupted and no
// installed file was changed, and it ends by that signal. The outputs
// finished before it stay, as after any failed run.
TEST(Interrupt, EndingSignalWhilePatchingDeletesThePartialOutput) {
  SKIP_UNLESS_TRACEABLE();
  Product p = largeProduct(2 << 20);
  TraceResult full = countChanges(p);
  const std::string writing = "write " + p.files[1].output;
  int secondWrite = 0, seen = 0;
  for (size_t i = 0; i < full.log.size() && secondWrite == 0; ++i) {
    if (full.log[i].compare(0, writing.size(), writing) == 0 && ++seen == 2) {
      secondWrite = static_cast<int>(i) + 1;
    }
  }
  ASSERT_GT(secondWrite, 0) << logText(full);
  for (int sig : kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    p.install(dir);
    TraceResult t = runUpgradeTraced(dir, {.signalBeforeChange = secondWrite, .signalToSend = sig});
    EXPECT_EQ(t.run.signal, sig);
    const std::string patching = "Patching " + p.files[1].target + ":";
    size_t at = t.run.out.find(patching);
    ASSERT_NE(at, std::string::npos) << t.run.out;
    std::string after = t.run.out.substr(at + patching.size());
    EXPECT_EQ(after.substr(after.find_first_not_of('.')),
              "\nUpgrade interrupted: no installed file was changed.\n");
    EXPECT_FALSE(dir.exists(p.files[1].output));
    EXPECT_FALSE(dir.exists(p.files[2].output));
    EXPECT_EQ(dir.read(p.files[0].output), p.files[0].newData);
    for (const ProductFile& f : p.files) EXPECT_EQ(dir.read(f.target), f.oldData) << f.target;
    EXPECT_TRUE(dir.exists(p.description));
    EXPECT_TRUE(dir.exists(p.files[1].patch));
  }
}

}  // namespace
