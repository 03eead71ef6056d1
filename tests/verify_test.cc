// The verification phase seen from outside: the size and fingerprint tests,
// their dots and messages, the order of its failures, the status.
#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace {

constexpr size_t kHeaderBytes = 14;

struct Entry {
  std::string target, patch;
  std::string targetData, patchData;
};

std::string dots(size_t n) { return std::string(n, '.'); }

std::string verifying(const std::string& target) {
  return "Verifying " + target + "'s finger print:";
}

std::string validText(const std::string& target) {
  return verifying(target) + dots(15) + "\n" + target + " is valid.\n\n";
}

Description describe(const std::vector<Entry>& entries) {
  Description d;
  for (const Entry& e : entries) {
    d.entries.push_back({e.target, e.patch, "", e.target.substr(0, e.target.find('.')) + ".NEW"});
  }
  return d;
}

RunResult runEntries(const TempDir& dir, const std::vector<Entry>& entries) {
  dir.write("UPG.PDF", describe(entries).bytes());
  for (const Entry& e : entries) {
    dir.write(e.target, e.targetData);
    if (!e.patch.empty() && !e.patchData.empty()) dir.write(e.patch, e.patchData);
  }
  return runUpgradeIn(dir);
}

// A patch data file that a target passes: header and fingerprint, no body.
std::string prefixFor(const std::string& target) {
  return patchHeader(static_cast<int32_t>(target.size()), static_cast<int32_t>(target.size()), 0) +
         fingerprintOf(target);
}

// A verification failure: the frame, the texts, the phase's failure line and
// the closing rule; status 1 and no new file.
void expectFailure(const TempDir& dir, const std::vector<Entry>& entries, const RunResult& r,
                   const std::string& texts) {
  EXPECT_EQ(r.out, frameFor(describe(entries)) + texts + "\aPatch failed.\n" + closingRule());
  EXPECT_EQ(r.status, 1);
  for (const Entry& e : entries) EXPECT_FALSE(dir.exists(e.target.substr(0, e.target.find('.')) + ".NEW"));
}

TEST(Verification, PassingTargetShowsFifteenDots) {
  TempDir dir;
  std::string data = randomBytes(5000, 9);
  std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", data, xorPatch(data, data)}};
  RunResult r = runEntries(dir, entries);
  std::string expected = frameFor(describe(entries)) + validText("GAME.EXE");
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 0);
}

struct MismatchCase {
  int index;      // 1-based, as printed
  size_t dotsBefore;
};

TEST(Verification, MismatchIndexAndDotsBeforeIt) {
  const MismatchCase cases[] = {{1, 0}, {17, 0}, {21, 1}, {256, 15}};
  std::string data = randomBytes(257 * 300, 11);
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir dir;
    std::string patch = prefixFor(data);
    size_t at = kHeaderBytes + static_cast<size_t>(c.index - 1);
    patch[at] = static_cast<char>(patch[at] ^ 0x80);
    std::vector<Entry> entries = {{"GAME.EXE", "GAME.PAT", data, patch}};
    RunResult r = runEntries(dir, entries);
    expectFailure(dir, entries, r,
                  verifying("GAME.EXE") + dots(c.dotsBefore) + "Finger print mismatch on index #" +
                      std::to_string(c.index) +
                      "\nYour current GAME.EXE is either not v.1.00 or damaged\n");
  }
}

}  // namespace
