// Two runs in one directory: the second finds the first one's lock and
// changes nothing, wherever the first one is.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/harness/product.h"
#include "tests/harness/trace.h"

namespace {

constexpr char kLockedText[] = "Another upgrade is running in this directory\n";
constexpr int kExitAborted = 13;

// The first run is held before each of its changes in turn while a second
// one starts: the second is refused and leaves every file as it found it,
// and the first one completes. A version request needs no lock.
TEST(TwoRuns, SecondRunIsRefusedWhereverTheFirstIs) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProductWithoutBugList();
  TempDir counting;
  p.install(counting);
  TraceResult full = runUpgradeTraced(counting, TraceOptions());
  ASSERT_EQ(full.run.status, 0);
  for (int k = 1; k <= full.changes; ++k) {
    SCOPED_TRACE("first run held before change " + std::to_string(k) + ": " + full.log[k - 1]);
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.pauseBeforeChange = k;
    opt.whilePaused = [&] {
      std::map<std::string, std::string> before = dir.snapshot();
      RunResult second = runUpgradeIn(dir);
      EXPECT_EQ(second.out, kLockedText);
      EXPECT_EQ(second.status, kExitAborted);
      EXPECT_TRUE(sameFiles(dir.snapshot(), before));
      RunOptions version;
      version.args = {"--version"};
      EXPECT_EQ(runUpgradeIn(dir, version).status, 0);
    };
    TraceResult first = runUpgradeTraced(dir, opt);
    EXPECT_EQ(first.run.status, 0) << first.run.out;
    EXPECT_TRUE(sameFiles(dir.snapshot(), p.upgraded()));
  }
}

// Two runs started a few milliseconds apart, the second killed at a random
// moment: whichever takes the lock runs, the other is refused. No target is
// ever neither old nor new, a status 0 means that every target is new, and
// a further run finishes whatever a killed one left.
TEST(TwoRuns, RunsStartedTogetherNeverCorruptATarget) {
  Product p = largeProduct(1 << 20);
  p.bugList.clear();
  std::mt19937 rng(20261224);
  std::uniform_int_distribution<int> delayMs(0, 20);
  std::uniform_int_distribution<int> killMs(1, 60);
  auto allNew = [&](const TempDir& dir) {
    for (const ProductFile& f : p.files) {
      if (dir.read(f.target) != f.newData) return false;
    }
    return true;
  };
  for (int round = 0; round < 30; ++round) {
    int delay = delayMs(rng);
    int killAfter = killMs(rng);
    SCOPED_TRACE("second run " + std::to_string(delay) + " ms later, killed after " +
                 std::to_string(killAfter) + " ms");
    TempDir dir;
    p.install(dir);
    RunResult first, second;
    std::thread a([&] { first = runUpgradeIn(dir); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    RunOptions killed;
    killed.killAfterSeconds = killAfter / 1000.0;
    second = runUpgradeIn(dir, killed);
    a.join();
    EXPECT_TRUE(eachTargetOldOrNew(dir, p));
    // A run that starts after the other has finished finds no upgrade left.
    auto refused = [](const RunResult& r) {
      return r.status == kExitAborted &&
             (r.out == kLockedText || r.out == "Could not find a .PDF file\n\aPatch failed.");
    };
    if (first.status == 0 || second.status == 0) {
      EXPECT_TRUE(allNew(dir));
    }
    EXPECT_TRUE(first.status == 0 || refused(first)) << first.out;
    EXPECT_TRUE(second.status == 0 || refused(second) || second.signal == SIGKILL) << second.out;
    RunResult again = runUpgradeIn(dir);
    EXPECT_TRUE(allNew(dir)) << again.out;
  }
}

}  // namespace
