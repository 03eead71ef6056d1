// The patching phase seen from outside: the bytes of the new files, the
// dots, every failure text, the status and the files left behind.
//
// Each run ends with a sentinel entry whose patch data is cut short, so the
// phase stops there with status 2 and the outputs of the entries before it
// stay on disk to be compared, whatever the commit phase would do with them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness/harness.h"

namespace {

constexpr int64_t kDotBytes = 8193;

struct Item {
  std::string target, patch, output;
  std::string oldData, patchData;
};

std::string dots(size_t n) { return std::string(n, '.'); }

std::string verifiedText(const std::string& target) {
  return "Verifying " + target + "'s finger print:" + dots(15) + "\n" + target +
         " is valid.\n\n";
}

// The dots that an output of n bytes shows: one after each nonzero multiple
// of 8193 below n.
size_t dotsFor(int64_t n) { return n <= 0 ? 0 : static_cast<size_t>((n - 1) / kDotBytes); }

std::string patchedText(const std::string& target, int64_t outputSize) {
  return "Patching " + target + ":" + dots(dotsFor(outputSize)) + "\n" + target +
         " successfully patched.\n\n";
}

std::string failedText(const std::string& target) {
  return "\nCould not successfully patch " + target + "\n\n\aPatch failed.";
}

// The sentinel: an empty target whose XOR patch announces a tail byte that
// is missing.
const Item kStop{"STOP.DAT", "STOP.PAT", "STOP.NEW", "", patchHeader(0, 1, 0) + fingerprintOf("")};
const std::string kStopText = "Patching STOP.DAT:Unexpected EOF in STOP.PAT\n" + failedText("STOP.DAT");

Description describe(const std::vector<Item>& items) {
  Description d;
  for (const Item& i : items) d.entries.push_back({i.target, i.patch, "", i.output});
  return d;
}

RunResult runItems(const TempDir& dir, const std::vector<Item>& items,
                   const RunOptions& opt = RunOptions()) {
  dir.write("UPG.PDF", describe(items).bytes());
  for (const Item& i : items) {
    dir.write(i.target, i.oldData);
    dir.write(i.patch, i.patchData);
  }
  return runUpgradeIn(dir, opt);
}

// Runs the items followed by the sentinel and returns the output after the
// verification texts; fails the test when the verification part differs.
std::string patchingOutput(const TempDir& dir, std::vector<Item> items,
                           const RunOptions& opt = RunOptions()) {
  items.push_back(kStop);
  RunResult r = runItems(dir, items, opt);
  std::string expected = frameFor(describe(items));
  for (const Item& i : items) expected += verifiedText(i.target);
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 2);
  std::string rest = r.out.substr(std::min(expected.size(), r.out.size()));
  std::string rule = closingRule();
  if (rest.size() >= rule.size() && rest.compare(rest.size() - rule.size(), rule.size(), rule) == 0) {
    rest.resize(rest.size() - rule.size());
  } else {
    ADD_FAILURE() << "no closing rule";
  }
  return rest;
}

Item item(const std::string& base, const std::string& oldData, const std::string& patchData) {
  return {base + ".DAT", base + ".PAT", base + ".NEW", oldData, patchData};
}

// --- Bodies and tails ------------------------------------------------------

struct BodyCase {
  const char* what;
  std::string oldData;
  std::string patchData;   // full patch data file
  std::string newData;     // expected output
};

std::vector<BodyCase> bodyCases() {
  std::string old = randomBytes(1000, 1);
  std::string changed = old;
  changed[0] ^= 0x55;
  changed[999] = 0;
  changed[500] = old[500] ^ 1;
  std::string grown = changed + "\x01\xFE\x00xyz" + std::string(1, '\0');
  std::string shrunkNew = old.substr(0, 400);
  std::string big = randomBytes(70000, 2);
  std::string bigNew = big;
  for (size_t i = 0; i < bigNew.size(); i += 997) bigNew[i] = static_cast<char>(~bigNew[i]);
  bigNew += randomBytes(20000, 3);
  return {
      {"xor same size", old, xorPatch(old, changed), changed},
      {"xor with tail", old, xorPatch(old, grown), grown},
      {"records same size", old, recordPatch(old, changed), changed},
      {"records with tail", old, recordPatch(old, grown), grown},
      {"records, big file, tail", big, recordPatch(big, bigNew), bigNew},
      {"xor, big file, tail", big, xorPatch(big, bigNew), bigNew},
      {"empty target, xor tail only", "", xorPatch("", "new file"), "new file"},
      {"empty target, records tail only", "", recordPatch("", "new file"), "new file"},
      {"empty to empty", "", xorPatch("", ""), ""},
      // A smaller newSize never shortens the output.
      {"xor, smaller newSize", old,
       patchHeader(1000, 400, 0) + fingerprintOf(old) + std::string(1000, '\0'), old},
      {"records, smaller newSize", old,
       patchHeader(1000, 400, 7) + fingerprintOf(old) + "\xFF" + le32(1000) + "v", old},
  };
}

TEST(Patching, BodiesAndTails) {
  for (const BodyCase& c : bodyCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string out = patchingOutput(dir, {item("GAME", c.oldData, c.patchData)});
    EXPECT_EQ(out, patchedText("GAME.DAT", static_cast<int64_t>(c.newData.size())) + kStopText);
    EXPECT_EQ(dir.read("GAME.NEW"), c.newData);
    EXPECT_EQ(dir.read("GAME.DAT"), c.oldData);
    EXPECT_FALSE(dir.exists("STOP.NEW"));
  }
}

TEST(Patching, SuccessfulRunReportsEveryEntry) {
  TempDir dir;
  std::string a = randomBytes(300, 4), b = randomBytes(20000, 5);
  std::string a2 = a + "more", b2 = b;
  b2[10] = 'x';
  std::vector<Item> items = {item("A", a, xorPatch(a, a2)), item("B", b, recordPatch(b, b2))};
  RunResult r = runItems(dir, items);
  std::string expected = frameFor(describe(items)) + verifiedText("A.DAT") + verifiedText("B.DAT") +
                         patchedText("A.DAT", 304) + patchedText("B.DAT", 20000);
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
