// The loader's messages and the main flow's help, presence check and frame,
// seen from outside: exact output bytes, exit status, files left.
#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace {

Description oneEntry() {
  Description d;
  d.entries = {{"GAME.EXE", "GAME.PAT", "", "GAME.NEW"}};
  return d;
}

TEST(MainFlow, NoDescriptionFile) {
  TempDir dir;
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out, "Could not find a .PDF file\n\aPatch failed.");
  EXPECT_EQ(r.status, 13);
}

TEST(MainFlow, FrameAndClosingRuleForEmptyList) {
  TempDir dir;
  Description d;
  dir.write("UPG.PDF", d.bytes());
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out.substr(0, frameFor(d).size()), frameFor(d));
  EXPECT_EQ(r.status, 0);
}

}  // namespace
