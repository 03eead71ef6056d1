// Runs stopped by SIGKILL at every file-system change and at random moments,
// and break requests that come during the commit.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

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
  std::set<std::string> known = {p.description, p.program, p.bugList};
  for (const auto& [name, bytes] : p.bystanders) known.insert(name);
  for (const ProductFile& f : p.files) known.insert({f.target, f.patch, f.output});
  for (const auto& [name, bytes] : dir.snapshot()) {
    if (!known.count(name)) return ::testing::AssertionFailure() << "unexpected file " << name;
  }
  return ::testing::AssertionSuccess();
}

TraceResult countChanges(const Product& p) {
  TempDir dir;
  p.install(dir);
  TraceResult t = runUpgradeTraced(dir, TraceOptions());
  EXPECT_EQ(t.run.status, 0) << t.run.out;
  EXPECT_EQ(dir.snapshot(), p.upgraded());
  return t;
}

TEST(Interrupt, KilledBeforeEveryChangeEachTargetIsWholeOldOrWholeNew) {
  Product p = smallProduct();
  TraceResult full = countChanges(p);
  int commitStart = firstChange(full, "unlink");
  ASSERT_GT(commitStart, 0) << logText(full);
  for (int k = 1; k <= full.changes; ++k) {
    SCOPED_TRACE("killed before change " + std::to_string(k) + ": " + full.log[k - 1]);
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.killBeforeChange = k;
    TraceResult t = runUpgradeTraced(dir, opt);
    ASSERT_TRUE(t.killed);
    ASSERT_EQ(t.changes, k - 1);
    EXPECT_TRUE(eachTargetOldOrNew(dir, p));
    EXPECT_TRUE(onlyKnownFiles(dir, p));
    if (k <= commitStart) {
      // Nothing of the installation was touched yet: the same upgrade runs
      // again from the start.
      RunResult again = runUpgradeIn(dir);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(dir.snapshot(), p.upgraded());
    }
  }
}

TEST(Interrupt, KilledAtRandomMomentsOfALargeRun) {
  Product p = largeProduct(2 << 20);
  p.bugList.clear();
  TraceResult full = countChanges(p);
  int commitStart = firstChange(full, "unlink");
  std::mt19937_64 rng(20261222);
  std::uniform_int_distribution<int64_t> moment(1, full.syscalls);
  for (int round = 0; round < 8; ++round) {
    int64_t at = moment(rng);
    SCOPED_TRACE("killed at system call " + std::to_string(at));
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.killAtSyscall = at;
    TraceResult t = runUpgradeTraced(dir, opt);
    ASSERT_TRUE(t.killed);
    EXPECT_TRUE(eachTargetOldOrNew(dir, p));
    EXPECT_TRUE(onlyKnownFiles(dir, p));
    if (t.changes < commitStart) {
      RunResult again = runUpgradeIn(dir);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(dir.snapshot(), p.upgraded());
    }
  }
}

// A break request that comes while the files are being swapped waits for the
// commit's end; the program then ends by it, with no offer and no closing
// rule, and the upgrade is complete.
TEST(Interrupt, EndingSignalDuringTheCommitWaitsForItsEnd) {
  Product p = smallProduct();
  TraceResult full = countChanges(p);
  int firstReplace = firstChange(full, "rename");
  ASSERT_GT(firstReplace, 0) << logText(full);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.signalBeforeChange = firstReplace;
    opt.signalToSend = sig;
    TraceResult t = runUpgradeTraced(dir, opt);
    EXPECT_EQ(t.run.signal, sig);
    EXPECT_EQ(t.run.out, successTextUpToGreeting(p));
    EXPECT_EQ(dir.snapshot(), p.upgraded());
  }
}

// Outside the commit nothing is held: a signal while the new files are being
// written ends the program at once, and no installed file is changed.
TEST(Interrupt, EndingSignalBeforeTheCommitEndsAtOnce) {
  Product p = smallProduct();
  TempDir dir;
  p.install(dir);
  TraceOptions opt;
  opt.signalBeforeChange = 1;
  opt.signalToSend = SIGTERM;
  TraceResult t = runUpgradeTraced(dir, opt);
  EXPECT_EQ(t.run.signal, SIGTERM);
  EXPECT_EQ(t.run.out.find("Deleting patch files."), std::string::npos);
  for (const ProductFile& f : p.files) EXPECT_EQ(dir.read(f.target), f.oldData) << f.target;
  EXPECT_TRUE(dir.exists(p.description));
}

}  // namespace
