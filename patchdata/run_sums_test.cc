// The sum of a file made of written bytes and runs read back from an old
// file on the worker threads, against the plain CRC-32C of the same bytes:
// runs of every length (empty stretches between them, more runs than may
// be pending at once, a run longer than several pieces), and runs the old
// file does not hold.
#include "patchdata/run_sums.h"

#include <gtest/gtest.h>

#include <random>

#include "patchdata/crc32c.h"
#include "tests/harness/harness.h"

namespace {

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(RunSums, RunsReadBackJoinInOrder) {
  TempDir dir;
  const std::string old = randomBytes(static_cast<size_t>(3 * kRunSumPiece + 12345), 21);
  dir.write("OLD.DAT", old);
  const std::string path = dir.at("OLD.DAT");
  const std::string written = randomBytes(70000, 22);
  std::mt19937 rng(23);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunSums sums;
    sums.oldName = path.c_str();
    std::string whole;
    // Round 0 begins with a run, round 1 with written bytes; round 2 has a
    // run of the whole old file between two short ones.
    for (int step = 0; step < 4 * kPendingPieces; ++step) {
      bool run = (step + round) % 2 == 0 || rng() % 4 == 0;
      if (round == 2 && step == kPendingPieces) {
        ASSERT_TRUE(sumSharedLater(&sums, 0, static_cast<int64_t>(old.size())));
        whole += old;
      } else if (run) {
        size_t n = 1 + rng() % 5000;
        size_t at = rng() % (old.size() - n);
        ASSERT_TRUE(sumSharedLater(&sums, static_cast<int64_t>(at), static_cast<int64_t>(n)));
        whole.append(old, at, n);
      } else {
        size_t n = rng() % 3 == 0 ? 0 : rng() % written.size();
        sumBytes(&sums, bytesOf(written), n);
        whole.append(written, 0, n);
      }
    }
    uint32_t crc = 0;
    ASSERT_TRUE(finishRunSums(&sums, &crc));
    EXPECT_EQ(crc, crc32cUpdate(0, whole.data(), whole.size()));
  }
}

TEST(RunSums, RunTheOldFileDoesNotHoldIsReported) {
  TempDir dir;
  dir.write("OLD.DAT", randomBytes(10000, 24));
  const std::string path = dir.at("OLD.DAT");
  const std::string missing = dir.at("GONE.DAT");
  struct Case {
    const char* what;
    const char* name;
    int64_t offset;
    int64_t n;
  } cases[] = {
      {"reaching past the end", path.c_str(), 9000, 1001},
      {"wholly past the end", path.c_str(), 20000, 10},
      {"of a file that is gone", missing.c_str(), 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSums sums;
    sums.oldName = c.name;
    ASSERT_TRUE(sumSharedLater(&sums, 0, 100));
    ASSERT_TRUE(sumSharedLater(&sums, c.offset, c.n));
    uint32_t crc = 0;
    EXPECT_FALSE(finishRunSums(&sums, &crc));
  }
}

// Workers that still have pieces to read when the record goes are stopped
// and joined, not left reading.
TEST(RunSums, DroppedWithRunsPendingStopsTheWorkers) {
  TempDir dir;
  const std::string old = randomBytes(static_cast<size_t>(2 * kRunSumPiece), 25);
  dir.write("OLD.DAT", old);
  const std::string path = dir.at("OLD.DAT");
  RunSums sums;
  sums.oldName = path.c_str();
  for (int i = 0; i < kPendingPieces / 8; ++i) {
    ASSERT_TRUE(sumSharedLater(&sums, 0, static_cast<int64_t>(old.size())));
  }
}

}  // namespace
