// The patching phase seen from outside: the bytes of the new files, the
// dots, every failure text, the status and the files left behind.
//
// Most runs end with a sentinel entry whose patch data is cut short, so the
// phase stops there with status 2 and the outputs of the entries before it
// stay on disk to be compared, whatever the commit phase would do with them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "description/upgrade_info.h"
#include "patchdata/apply.h"
#include "tests/harness/harness.h"

namespace {

// A dot is due when one more byte follows 8193 counted ones; byteByByte has the same rule as a
// counter that passes 8192.
constexpr int64_t kDotBytes = 8193;

// One entry of the description, with the contents of the two files that runItems writes for it.
// The output is just a name, since the program has to create that file.
struct Item {
  std::string target, patch, output;
  std::string oldData, patchData;
};

std::string dots(size_t n) { return std::string(n, '.'); }

// The 15 dots are the same for every target, whatever its size, unlike the dots of the patching
// phase.
std::string verifiedText(const std::string& target) {
  return "Verifying " + target + "'s finger print:" + dots(15) + "\n" + target +
         " is valid.\n\n";
}

// The dots that an output of n bytes shows: one after each nonzero multiple
// of 8193 below n.
size_t dotsFor(int64_t n) { return n <= 0 ? 0 : static_cast<size_t>((n - 1) / kDotBytes); }

// outputSize is the number of bytes written, which is the old size when the header's newSize is
// smaller. For 16387 bytes, 16386 / 8193 gives 2 dots.
std::string patchedText(const std::string& target, int64_t outputSize) {
  return "Patching " + target + ":" + dots(dotsFor(outputSize)) + "\n" + target +
         " successfully patched.\n\n";
}

// The message before this text ends its own line, so the leading line end shows as a blank line.
// Nothing follows "Patch failed." here; the closing rule is checked apart.
std::string failedText(const std::string& target) {
  return "\nCould not successfully patch " + target + "\n\n\aPatch failed.";
}

// The sentinel: an empty target whose XOR patch announces a tail byte that
// is missing.
const Item kStop{"STOP.DAT", "STOP.PAT", "STOP.NEW", "", patchHeader(0, 1, 0) + fingerprintOf("")};
// No dots stand after the colon, because the patch data ends before the first output byte.
const std::string kStopText =
    "Patching STOP.DAT:Unexpected EOF in STOP.PAT\n" + failedText("STOP.DAT");

// The entries keep the order of the items; patchingOutput builds the verification texts in that
// same order.
Description describe(const std::vector<Item>& items) {
  Description d;
  for (const Item& i : items) d.entries.push_back({i.target, i.patch, "", i.output});
  return d;
}

// Writes the description and both input files of each item, then runs the program. Files that a
// test has put in the directory under other names, such as an old output, are still there when the
// program starts.
RunResult runItems(const TempDir& dir, const std::vector<Item>& items,
                   const RunOptions& opt = RunOptions()) {
  dir.write("UPG.PDF", describe(items).bytes());
  for (const Item& i : items) {
    dir.write(i.target, i.oldData);
    dir.write(i.patch, i.patchData);
  }
  return runUpgradeIn(dir, opt);
}

// Runs the items (with the sentinel unless told otherwise) and returns what
// the patching phase printed; checks the verification texts before it, the
// closing rule after it and status 2.
std::string patchingOutput(const TempDir& dir, std::vector<Item> items,
                           const RunOptions& opt = RunOptions(), bool sentinel = true) {
  // items is a copy, so the caller's list does not get the sentinel. It must be added before the
  // run and before the expected frame is built, as both describe it too.
  if (sentinel) items.push_back(kStop);
  RunResult r = runItems(dir, items, opt);
  std::string expected = frameFor(describe(items));
  for (const Item& i : items) expected += verifiedText(i.target);
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 2);
  // substr throws when it starts beyond the end; with the smaller of the two sizes, an output that
  // is too short gives an empty rest and a failed comparison instead.
  std::string rest = r.out.substr(std::min(expected.size(), r.out.size()));
  std::string rule = closingRule();
  // The rule is cut off only where it really ends the output. Otherwise the text is returned
  // whole, and the test goes on to show it in its own comparison.
  if (rest.size() >= rule.size() &&
      rest.compare(rest.size() - rule.size(), rule.size(), rule) == 0) {
    rest.resize(rest.size() - rule.size());
  } else {
    ADD_FAILURE() << "no closing rule";
  }
  return rest;
}

// Derives the three names from one base: "GAME" gives GAME.DAT, GAME.PAT and GAME.NEW.
Item item(const std::string& base, const std::string& oldData, const std::string& patchData) {
  return {base + ".DAT", base + ".PAT", base + ".NEW", oldData, patchData};
}

// The part of a patch data file before its body, which byteByByte expects to begin at byte 270.
// The sizes go into the header as given and need not fit old, so a test can announce sizes that do
// not match.
std::string prefix(int32_t oldSize, int32_t newSize, uint16_t mode, const std::string& old) {
  return patchHeader(oldSize, newSize, mode) + fingerprintOf(old);
}

// Takes int values so that bytes above 7F and sums such as 'b' + i can stand in the list without a
// cast.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// --- Outputs of successful entries ----------------------------------------

struct OutputCase {
  const char* what;
  std::string oldData;
  std::string patchData;  // the whole patch data file
  std::string newData;    // the expected output
};

// One row per kind of body and edge; a table of cases, so it stays whole.
std::vector<OutputCase> outputCases() {
  // The numbers after the sizes are seeds. Rows that share old also share its contents, so
  // expected outputs can be derived from it.
  std::string old = randomBytes(1000, 1);
  std::string changed = old;
  // XOR with a nonzero value makes certain that this byte differs, as it does for position 500.
  // Together with 999 the changes cover the first, a middle and the last position.
  changed[0] = static_cast<char>(changed[0] ^ 0x55);
  changed[999] = 0;
  changed[500] = static_cast<char>(old[500] ^ 1);
  std::string grown = changed + bytes({1, 0xFE, 0}) + "xyz";
  std::string big = randomBytes(70000, 2);
  std::string bigNew = big;
  // The complement differs from any byte. Changes 997 apart are too far for a one-byte offset
  // code, which reaches 254.
  for (size_t i = 0; i < bigNew.size(); i += 997) bigNew[i] = static_cast<char>(~bigNew[i]);
  bigNew += randomBytes(20000, 3);
  std::string old400 = randomBytes(400, 4);
  std::string at = [&] {  // old400 with positions 5, 6 and 306 changed
    std::string s = old400;
    // Offsets count from -1: code 06 gives 5, code 01 then gives 6, and 00 2C 01 adds 0x012C =
    // 300, which gives 306.
    s[5] = 'a';
    s[6] = 'b';
    s[306] = 'c';
    return s;
  }();
  std::string big65 = randomBytes(70000, 5);
  std::string big65New = big65;
  // The largest 16-bit offset, 65535, counted from -1 lands on 65534.
  big65New[65534] = 'Z';
  std::string zeroed = old;
  // Code 0B is 11, and counted from -1 it lands on position 10.
  zeroed[10] = 0;
  std::string lastChanged = old;
  lastChanged[999] = 'L';
  // After a record is applied the next one is read at once, so a record patch needs one more
  // record behind its last change. This one has the absolute form: FF, four position bytes, a
  // value byte.
  const std::string closing = bytes({0xFF}) + le32(1000) + "v";  // never met: at oldSize
  const std::string tail3 = bytes({0xFE, 0x00, 0xFF});
  // A tail byte is stored XORed with FE: FE gives 00, 00 gives FE and FF gives 01.
  const std::string tail3Out = bytes({0x00, 0xFE, 0x01});
  // To read a row: in 0B 00 00 00 00 'x' the first two bytes set position 10 to 00. The next three
  // are a 16-bit offset of 0, so the pending record names 10 again, with 'x' as its value.
  // Position 10 is already written, so the rest of the target is copied, and the tail begins right
  // after the 'x'.
  return {
      {"xor, same size", old, xorPatch(old, changed), changed},
      {"xor, tail", old, xorPatch(old, grown), grown},
      {"xor, bytes after the body are not read", old, xorPatch(old, changed) + "junk", changed},
      {"records, same size", old, recordPatch(old, changed), changed},
      {"records, tail", old, recordPatch(old, grown), grown},
      {"records, big file and tail", big, recordPatch(big, bigNew), bigNew},
      {"xor, big file and tail", big, xorPatch(big, bigNew), bigNew},
      {"empty target, xor tail only", "", xorPatch("", "new file"), "new file"},
      {"empty target, records tail only", "", recordPatch("", "new file"), "new file"},
      {"empty to empty", "", xorPatch("", ""), ""},
      {"tail bytes FE 00 FF give 00 FE 01", old, prefix(1000, 1003, 0, old) +
                                                     std::string(1000, '\0') + tail3,
       old + tail3Out},
      {"xor, smaller newSize keeps oldSize bytes", old,
       prefix(1000, 400, 0, old) + std::string(1000, '\0') + "junk", old},
      {"records, smaller newSize keeps oldSize bytes", old,
       prefix(1000, 400, 7, old) + closing + "junk", old},
      {"records, negative newSize", old, prefix(1000, -5, 1, old) + closing, old},
      {"mode 0x0100 selects records", old, prefix(1000, 1000, 0x0100, old) + closing, old},
      {"mode 0xFFFF selects records", old, prefix(1000, 1000, 0xFFFF, old) + closing, old},
      {"only a closing record at oldSize, with tail", old,
       prefix(1000, 1003, 1, old) + closing + tail3, old + tail3Out},
      {"closing record far beyond oldSize", old,
       prefix(1000, 1000, 1, old) + bytes({0xFF}) + le32(0x7FFFFFFF) + "v", old},
      {"first record code 01 is position 0", old,
       prefix(1000, 1000, 1, old) + bytes({0x01, 'Q'}) + closing,
       std::string(old).replace(0, 1, "Q")},
      {"codes 06, 01 and 00 2C 01 give positions 5, 6 and 306", old400,
       prefix(400, 400, 1, old400) + bytes({0x06, 'a', 0x01, 'b', 0x00, 0x2C, 0x01, 'c'}) +
           bytes({0xFF}) + le32(400) + "v",
       at},
      {"code 00 with FF FF adds 65535", big65,
       prefix(70000, 70000, 1, big65) + bytes({0x00, 0xFF, 0xFF, 'Z'}) + bytes({0xFF}) +
           le32(70000) + "v",
       big65New},
      {"absolute first record", old,
       prefix(1000, 1000, 1, old) + bytes({0xFF}) + le32(999) + "L" + closing, lastChanged},
      {"value 00 writes 00", old,
       prefix(1000, 1000, 1, old) + bytes({0x0B, 0x00}) + closing, zeroed},
      {"record at oldSize - 1, then the closing record", old,
       prefix(1000, 1000, 1, old) + bytes({0xFF}) + le32(999) + "L" + bytes({0x01, 'x'}),
       lastChanged},
      // Never met: a pending record at or before a position already written
      // stops all reading of records; the tail follows it at once.
      {"first record 00 00 00 is position -1, never met", old,
       prefix(1000, 1003, 1, old) + bytes({0x00, 0x00, 0x00, 'x'}) + tail3, old + tail3Out},
      {"absolute -1 first, never met", old,
       prefix(1000, 1003, 1, old) + bytes({0xFF}) + le32(0xFFFFFFFF) + "x" + tail3,
       old + tail3Out},
      {"delta 0 after an applied record, never met", old,
       prefix(1000, 1003, 1, old) + bytes({0x0B, 0x00, 0x00, 0x00, 0x00, 'x'}) + tail3,
       zeroed + tail3Out},
      {"absolute position behind, never met", old,
       prefix(1000, 1003, 1, old) + bytes({0x0B, 0x00}) + bytes({0xFF}) + le32(3) + "x" + tail3,
       zeroed + tail3Out},
      {"absolute position equal to the last, never met", old,
       prefix(1000, 1003, 1, old) + bytes({0x0B, 0x00}) + bytes({0xFF}) + le32(10) + "x" + tail3,
       zeroed + tail3Out},
  };
}

// The sentinel follows each case, so GAME.NEW can still be read after the run. A new directory per
// case keeps one case's files away from the next.
TEST(Patching, OutputsOfEachBodyAndTail) {
  for (const OutputCase& c : outputCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string out = patchingOutput(dir, {item("GAME", c.oldData, c.patchData)});
    // The dots follow from the expected output's size, so the rows with a smaller or negative
    // newSize still count the old bytes.
    EXPECT_EQ(out, patchedText("GAME.DAT", static_cast<int64_t>(c.newData.size())) + kStopText);
    EXPECT_EQ(dir.read("GAME.NEW"), c.newData);
    EXPECT_EQ(dir.read("GAME.DAT"), c.oldData);
    EXPECT_FALSE(dir.exists("STOP.NEW"));
  }
}

// Calls runItems directly, since patchingOutput insists on status 2 and here all entries succeed.
// Only the start of the output is compared, up to the last patched entry; 304 is the 300 old bytes
// and "more".
TEST(Patching, SuccessfulRunReportsEveryEntry) {
  TempDir dir;
  std::string a = randomBytes(300, 4), b = randomBytes(20000, 5);
  std::string a2 = a + "more", b2 = b;
  b2[10] = 'x';
  std::vector<Item> items = {item("A", a, xorPatch(a, a2)), item("B", b, recordPatch(b, b2))};
  RunResult r = runItems(dir, items);
  std::string expected = frameFor(describe(items)) + verifiedText("A.DAT") +
                         verifiedText("B.DAT") + patchedText("A.DAT", 304) +
                         patchedText("B.DAT", 20000);
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(r.status, 0);
}

// --- Progress dots ---------------------------------------------------------

struct DotCase {
  // The dots are written out by hand and not taken from dotsFor, so the table checks the rule
  // apart from that helper.
  int32_t oldSize, newSize;
  size_t dots;
};

TEST(Patching, OneDotPerFullRunOf8193Bytes) {
  // The count runs on from the body into the tail: 8000 -> 9000 passes 8193 within the tail and
  // shows 1 dot. 8194 -> 100 still writes 8194 bytes and shows 1, and 30000 -> 60000 gives 59999 /
  // 8193 = 7.
  const DotCase cases[] = {
      {0, 0, 0},         {8193, 8193, 0},   {8194, 8194, 1},       {2 * 8193, 2 * 8193, 1},
      {16387, 16387, 2}, {8000, 9000, 1},   {0, 8194, 1},          {8193, 8194, 1},
      {8194, 100, 1},    {30000, 60000, 7}, {3 * 8193 + 1, 3 * 8193 + 1, 3},
  };
  for (uint16_t mode : {0, 1}) {
    for (const DotCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.oldSize) + " -> " + std::to_string(c.newSize) + " mode " +
                   std::to_string(mode));
      TempDir dir;
      std::string old = randomBytes(static_cast<size_t>(c.oldSize), 7);
      std::string patch = prefix(c.oldSize, c.newSize, mode, old);
      if (mode == 0) {
        // XOR with zero bytes keeps the old contents.
        patch += std::string(old.size(), '\0');
      } else {
        // A lone closing record at oldSize changes nothing, so both modes must give the same
        // output and the same dots.
        patch += bytes({0xFF}) + le32(static_cast<uint32_t>(c.oldSize)) + "v";
      }
      // The subtraction is made only when it is positive; a negative difference cast to size_t
      // would ask for a huge string.
      std::string added = c.newSize > c.oldSize
                              ? randomBytes(static_cast<size_t>(c.newSize - c.oldSize), 8)
                              : "";
      // Stored XORed with FE, so that the program's own XOR gives back added.
      for (char ch : added) patch.push_back(static_cast<char>(ch ^ 0xFE));
      std::string out = patchingOutput(dir, {item("GAME", old, patch)});
      EXPECT_EQ(out, "Patching GAME.DAT:" + dots(c.dots) + "\nGAME.DAT successfully patched.\n\n" +
                         kStopText);
      EXPECT_EQ(dir.read("GAME.NEW"), old + added);
    }
  }
}

// --- Failures --------------------------------------------------------------

struct FailureCase {
  const char* what;
  std::string oldData;
  std::string patchData;
  std::string message;  // what follows the dots
  size_t dots;
};

// Patch data that ends too early, at each place where the program still needs a byte: body, tail,
// offset, position, value or the next record.
std::vector<FailureCase> failureCases() {
  std::string old = randomBytes(1000, 9);
  std::string big = randomBytes(20000, 10);
  const std::string eofPatch = "Unexpected EOF in GAME.PAT\n";
  // With 17000 of 20000 body bytes, dots come with the 8194th and the 16387th byte, so 2 are
  // shown. A record at 8193 is itself the 8194th byte, and the missing next record is noticed
  // before its dot, so 0 are shown. Offset 10000 lands on 9999, past the first dot, so 1 is shown.
  return {
      {"xor body one byte short", old, prefix(1000, 1000, 0, old) + std::string(999, 'x'),
       eofPatch, 0},
      {"xor body short after two dots", big,
       prefix(20000, 20000, 0, big) + std::string(17000, 'x'), eofPatch, 2},
      {"xor tail short", old, prefix(1000, 1005, 0, old) + std::string(1004, 'x'), eofPatch, 0},
      {"records tail short", big,
       prefix(20000, 20005, 1, big) + bytes({0xFF}) + le32(20000) + "v" + "1234", eofPatch, 2},
      {"records: no record at all", old, prefix(1000, 1000, 1, old), eofPatch, 0},
      {"records: oldSize 0 still needs its closing record", "", prefix(0, 3, 1, ""), eofPatch, 0},
      {"records: cut inside a 16-bit delta", old, prefix(1000, 1000, 1, old) + bytes({0x00, 0x05}),
       eofPatch, 0},
      {"records: cut inside an absolute position", old,
       prefix(1000, 1000, 1, old) + bytes({0xFF, 1, 2, 3}), eofPatch, 0},
      {"records: cut before the value byte", old, prefix(1000, 1000, 1, old) + bytes({0x05}),
       eofPatch, 0},
      {"records: no record after the one at oldSize - 1", old,
       prefix(1000, 1000, 1, old) + bytes({0xFF}) + le32(999) + "L", eofPatch, 0},
      {"records: cut after the record at 8193, where a dot is due", big,
       prefix(20000, 20000, 1, big) + bytes({0xFF}) + le32(8193) + "a", eofPatch, 0},
      {"records: cut after the record at 2 x 8193", big,
       prefix(20000, 20000, 1, big) + bytes({0xFF}) + le32(2 * 8193) + "a", eofPatch, 1},
      {"records: cut after a record far into the file", big,
       prefix(20000, 20000, 1, big) + bytes({0x00}) + le16(10000) + "a", eofPatch, 1},
  };
}

// The case itself stops the run, so no sentinel is added.
TEST(Patching, FailuresReportedAfterTheDots) {
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // An output left by an earlier run must not survive a failed patch, where it could be taken
    // for a new one.
    dir.write("GAME.NEW", "from an earlier run");
    std::string out = patchingOutput(dir, {item("GAME", c.oldData, c.patchData)}, RunOptions(),
                                     false);
    EXPECT_EQ(out, "Patching GAME.DAT:" + dots(c.dots) + c.message + failedText("GAME.DAT"));
    EXPECT_FALSE(dir.exists("GAME.NEW"));
    EXPECT_EQ(dir.read("GAME.DAT"), c.oldData);
    EXPECT_EQ(dir.read("GAME.PAT"), c.patchData);
  }
}

// The first entry succeeds, the second fails and the third is not reached, which shows what the
// phase does to the files on each side of a failure.
TEST(Patching, FailureKeepsEarlierOutputsAndLeavesLaterEntries) {
  TempDir dir;
  std::string a = randomBytes(500, 11), c = randomBytes(600, 12);
  std::string a2 = a + "A";
  dir.write("C.NEW", "left alone");
  // The header announces a tail of 2 bytes and only one follows.
  Item broken = item("B", "", prefix(0, 2, 0, "") + "x");
  std::string out = patchingOutput(
      dir, {item("A", a, xorPatch(a, a2)), broken, item("C", c, xorPatch(c, c))}, RunOptions(),
      false);
  EXPECT_EQ(out, patchedText("A.DAT", 501) + "Patching B.DAT:Unexpected EOF in B.PAT\n" +
                     failedText("B.DAT"));
  EXPECT_EQ(dir.read("A.NEW"), a2);
  EXPECT_FALSE(dir.exists("B.NEW"));
  // The old text is still there, so outputs are not cleared before their entry's turn comes.
  EXPECT_EQ(dir.read("C.NEW"), "left alone");
  EXPECT_EQ(dir.read("A.DAT"), a);
}

TEST(Patching, OutputThatCannotBeCreated) {
  TempDir dir;
  // A directory under the output's name makes the creation fail even for root, whom permission
  // bits would not stop.
  ASSERT_EQ(mkdir(dir.at("GAME.NEW").c_str(), 0755), 0);
  std::string old = randomBytes(100, 13);
  std::string out = patchingOutput(dir, {item("GAME", old, xorPatch(old, old))}, RunOptions(),
                                   false);
  EXPECT_EQ(out, "Patching GAME.DAT:Could not open GAME.NEW for output\n" + failedText("GAME.DAT"));
  struct stat st;
  // Clearing away a failed output must not take the directory with it.
  EXPECT_TRUE(stat(dir.at("GAME.NEW").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// A full disk: the write that fails is reported as soon as it is known, so
// the number of dots before the message depends on the buffer size.
TEST(Patching, DiskFull) {
  SKIP_ON_WINDOWS("a file-size limit is a Linux resource limit, and wine itself dies of SIGXFSZ");
  struct Case {
    const char* what;
    size_t oldSize;
    int64_t limit;
  };
  // The limit is per file: A.NEW's 10 bytes always fit.
  const Case cases[] = {
      {"fails during the body", 600000, 100000},
      {"fails at the last flush", 3000, 1000},
      {"only A.NEW's size fits", 5000, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string a = randomBytes(10, 14), old = randomBytes(c.oldSize, 15);
    // The two files use different seeds and sizes, and A goes first, so each row also checks that
    // an output finished before the failure is kept.
    std::string changed = old;
    changed[1] = 'x';
    RunOptions opt;
    opt.fileSizeLimit = c.limit;
    std::string out = patchingOutput(
        dir, {item("A", a, xorPatch(a, a)), item("GAME", old, recordPatch(old, changed))}, opt,
        false);
    const std::string before = patchedText("A.DAT", 10) + "Patching GAME.DAT:";
    // An ASSERT, because the search for the dots below starts at before.size() and makes sense
    // only after this text.
    ASSERT_EQ(out.substr(0, before.size()), before);
    size_t afterDots = out.find_first_not_of('.', before.size());
    // Only an upper bound can be checked: 600000 bytes would show at most 599999 / 8193 = 73 dots,
    // and the failure may come to light earlier.
    EXPECT_LE(afterDots - before.size(), dotsFor(static_cast<int64_t>(c.oldSize)));
    EXPECT_EQ(out.substr(afterDots), "Disk full writing GAME.NEW\n" + failedText("GAME.DAT"));
    EXPECT_FALSE(dir.exists("GAME.NEW"));
    EXPECT_EQ(dir.read("A.NEW"), a);
  }
}

// Runs once with a link to an existing file and once with a link to nothing. Writing through the
// link would change VICTIM in the first case and create it in the second.
TEST(Patching, LinkAtTheOutputNameIsReplacedNotFollowed) {
  SKIP_ON_WINDOWS("wine shows a Linux symbolic link as the file it points to and deletes that "
                  "file; a Windows link is a reparse point, which DeleteFileW removes itself");
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    TempDir dir;
    if (!dangling) dir.write("VICTIM", "must stay");
    ASSERT_EQ(symlink("VICTIM", dir.at("GAME.NEW").c_str()), 0);
    std::string old = randomBytes(3000, 16), changed = old + "tail";
    std::string out = patchingOutput(dir, {item("GAME", old, recordPatch(old, changed))});
    EXPECT_EQ(out, patchedText("GAME.DAT", 3004) + kStopText);
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(dir.at("GAME.NEW").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.read("GAME.NEW"), changed);
    if (!dangling) {
      EXPECT_EQ(dir.read("VICTIM"), "must stay");
    }
    // VICTIM exists after the run exactly when it existed before.
    EXPECT_EQ(dangling, !dir.exists("VICTIM"));
  }
}

// The mask keeps the permission, set-ID and sticky bits and drops the file type. A file that
// cannot be looked up gives 0, which none of the tested modes equals.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Patching, PermissionBitsOfTheTargetKept) {
  SKIP_ON_WINDOWS("Windows files have no permission bits; WindowsProgram.ReadOnlyTarget"
                  "IsReplacedAndStaysReadOnly tests the read-only attribute");
  // 0777 shows that no umask is left applied, 0500 that a target without write permission can
  // still be patched, and 04755 that the set-user-ID bit is kept too.
  for (mode_t mode : {0777, 0640, 0500, 0604, 04755}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string old = randomBytes(200, 17);
    Item i = item("GAME", old, xorPatch(old, old + "x"));
    std::vector<Item> items = {i, kStop};
    // The files are laid out here and not by runItems, since the mode has to be set between the
    // writing and the run.
    dir.write("UPG.PDF", describe(items).bytes());
    for (const Item& e : items) {
      dir.write(e.target, e.oldData);
      dir.write(e.patch, e.patchData);
    }
    ASSERT_EQ(chmod(dir.at("GAME.DAT").c_str(), mode), 0);
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(modeOf(dir.at("GAME.NEW")), mode);
    EXPECT_EQ(dir.read("GAME.NEW"), old + "x");
  }
}

// GAME.DAT of 200 pseudo-random bytes with a patch that keeps it as it is,
// and a failing last entry, so that GAME.NEW stays for the checks.
void layUnchangedGame(const TempDir& dir, uint32_t seed) {
  std::string old = randomBytes(200, seed);
  std::vector<Item> items = {item("GAME", old, xorPatch(old, old)), kStop};
  dir.write("UPG.PDF", describe(items).bytes());
  for (const Item& e : items) {
    // Mode 0644 lets every user read these files, which the tests below need when they run the
    // program as another user.
    dir.write(e.target, e.oldData, 0644);
    dir.write(e.patch, e.patchData, 0644);
  }
}

// Two runs on a target with both set-ID bits: as root, owner, group and bits are all carried over;
// as another user the output belongs to that user, and the bits must go, or it would run with
// rights the target's owner never gave.
TEST(Patching, OwnerGivenWhenRootAndSetIdBitsDroppedOtherwise) {
  SKIP_ON_WINDOWS(kNoOtherUser);
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  {
    TempDir dir;
    layUnchangedGame(dir, 18);
    ASSERT_EQ(chown(dir.at("GAME.DAT").c_str(), 1234, 2345), 0);
    // The mode is set after the owner, because a change of owner may clear the set-ID bits.
    ASSERT_EQ(chmod(dir.at("GAME.DAT").c_str(), 06750), 0);
    runUpgradeIn(dir);
    struct stat st;
    ASSERT_EQ(stat(dir.at("GAME.NEW").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
  }
  {
    // Run as another user: the root-owned target's owner cannot be given.
    TempDir dir;
    // The other user must be able to create GAME.NEW in this directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    layUnchangedGame(dir, 19);
    ASSERT_EQ(chmod(dir.at("GAME.DAT").c_str(), 06755), 0);
    RunOptions opt;
    if (!nobodyUser(&opt.uid, &opt.gid)) GTEST_SKIP() << "no user nobody";
    RunResult r = runUpgradeIn(dir, opt);
    EXPECT_EQ(r.status, 2);
    struct stat st;
    ASSERT_EQ(stat(dir.at("GAME.NEW").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, opt.uid);
    // 06755 without its two set-ID bits is 0755; the permission bits stay.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// Run by the target's owner (not root): the owner is given, so set-user-ID
// stays; the group is given when the owner belongs to it, and set-group-ID
// stays only then.
TEST(Patching, SetIdBitsOfAnOwnersRun) {
  SKIP_ON_WINDOWS(kNoOtherUser);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  uid_t user;
  gid_t ownGroup;
  if (!nobodyUser(&user, &ownGroup)) GTEST_SKIP() << "no user nobody";
  constexpr gid_t kOtherGroup = 100;  // "users": any group other than nobody's own
  // The first three fields set up the run, with memberOf as its extra groups; the last two are
  // what GAME.NEW must have.
  struct Case {
    const char* what;
    gid_t targetGroup;
    std::vector<gid_t> memberOf;
    gid_t newGroup;
    mode_t newMode;
  };
  // In the last row the target's group cannot be given, so the output has the user's own group.
  // Set-group-ID would then lend the wrong group's rights, so 06755 becomes 04755.
  std::vector<Case> cases = {
      {"own group", ownGroup, {}, ownGroup, 06755},
      {"a group the owner belongs to", kOtherGroup, {kOtherGroup}, kOtherGroup, 06755},
      {"a group the owner is not in", kOtherGroup, {}, ownGroup, 04755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    layUnchangedGame(dir, 20);
    // Owner first, mode second, as a change of owner may clear the set-ID bits that the next call
    // sets.
    ASSERT_EQ(chown(dir.at("GAME.DAT").c_str(), user, c.targetGroup), 0);
    ASSERT_EQ(chmod(dir.at("GAME.DAT").c_str(), 06755), 0);
    RunOptions opt;
    opt.uid = user;
    opt.gid = ownGroup;
    opt.groups = c.memberOf;
    RunResult r = runUpgradeIn(dir, opt);
    EXPECT_EQ(r.status, 2) << r.out;
    struct stat st;
    ASSERT_EQ(stat(dir.at("GAME.NEW").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, c.newGroup);
    EXPECT_EQ(st.st_mode & 07777, c.newMode);
  }
}

// --- Direct calls, for the failures that the verification phase always
// meets first when the whole program runs ------------------------------------

class InDirectory {
 public:
  // Makes path the current directory for as long as the object lives. The old directory is held
  // open as a descriptor, so the way back needs no path name. The current directory belongs to the
  // whole process, so two of these must be nested, not run side by side.
  explicit InDirectory(const std::string& path) {
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }

 private:
  int saved_;
};

// What fn writes on standard output.
std::string captured(const std::function<void()>& fn) {
  // Text still buffered from before must go to the real standard output, not into the captured
  // file.
  fflush(stdout);
  char path[] = "/tmp/upkit-stdout-XXXXXX";
  int fd = mkstemp(path);
  // The file has no name from here on and disappears when its descriptor is closed, even if the
  // test stops early.
  unlink(path);
  // Keeps the real standard output open under another number, so that it can be put back after fn.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // fd and the redirected standard output share one file offset, which stands at the end after fn
  // has written.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

UpgradeInfo infoFor(const std::string& target, const std::string& patch,
                    const std::string& output) {
  // The braces set all fields to zero, so the ones not filled below have a defined value.
  UpgradeInfo info{};
  FileEntry e{};
  // snprintf cuts a name that is too long for its field and still ends it with a NUL.
  snprintf(e.targetName, sizeof e.targetName, "%s", target.c_str());
  snprintf(e.patchName, sizeof e.patchName, "%s", patch.c_str());
  snprintf(e.outputName, sizeof e.outputName, "%s", output.c_str());
  info.entries.push_back(e);
  // The count is kept beside the vector and has to agree with its size.
  info.entryCount = 1;
  return info;
}

// Calls the phase without the verification before it. The rows follow the order of the checks: the
// patch data file opens, its header and magic, its fingerprint, then the target.
TEST(ApplyPatch, OpeningFailuresInTheirOrder) {
  std::string old = randomBytes(300, 20);
  // target and patch say whether that file is written at all; patchData matters only when patch is
  // true.
  struct Case {
    const char* what;
    bool target, patch;
    std::string patchData;
    std::string message;
  };
  // The fingerprint row is one byte short, with 255 of 256. In the last row the header announces
  // 301 old bytes and the target has 300, so the failure comes while the body is read.
  const Case cases[] = {
      {"patch data file gone", true, false, "", "Could not open GAME.PAT for input\n"},
      {"wrong magic wins over a missing target", false, true,
       patchHeader(300, 300, 0, "QVZx") + fingerprintOf(old), "GAME.PAT is not a valid patch file\n"},
      {"header short", true, true, "QVZ", "Error reading GAME.PAT\n"},
      {"fingerprint short", true, true, patchHeader(300, 300, 0) + std::string(255, 'f'),
       "Error reading GAME.PAT\n"},
      {"target gone", false, true, xorPatch(old, old), "Could not open GAME.DAT for input\n"},
      {"target shorter than oldSize", true, true, xorPatch(old + "x", old + "x"),
       "Unexpected EOF in GAME.DAT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.target) dir.write("GAME.DAT", old);
    if (c.patch) dir.write("GAME.PAT", c.patchData);
    // Even when the opening fails, an old output must be gone afterwards.
    dir.write("GAME.NEW", "from before the run");
    // Declared after dir and so destroyed before it: the process leaves the directory first.
    InDirectory in(dir.path());
    UpgradeInfo info = infoFor("GAME.DAT", "GAME.PAT", "GAME.NEW");
    // Starts as true, so the check below passes only if the call has reported a failure.
    bool ok = true;
    std::string out = captured([&] {
      std::vector<OutputSum> sums;
      ok = runPatchingPhase(info, &sums) == PatchResult::Written;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Patching GAME.DAT:" + c.message + failedText("GAME.DAT"));
    EXPECT_FALSE(dir.exists("GAME.NEW"));
  }
}

// --- The runs of bytes against the byte-by-byte rules ------------------------

// The byte-by-byte rules, written out plainly: what applyPatch prints for a
// target and a patch data file, and the output it leaves on success.
struct Expected {
  // The dots and the line after them, without the "Patching" line and the failure text that the
  // phase prints around them.
  std::string text;
  // Meaningful only when ok is true; after a failure it holds the bytes produced so far.
  std::string output;
  bool ok = false;
};

// Takes one byte per turn with no buffers, so that the order of reads, failures and dots can be
// seen directly. The tests compare applyPatchBuffered with it, so a change of the rules has to be
// made in both.
Expected byteByByte(const std::string& target, const std::string& patch) {
  Expected e;
  // Reads four bytes, lowest first. The casts to unsigned char keep a byte above 7F from spreading
  // its sign over the higher bits.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(patch[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(patch[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(patch[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(patch[at + 3])) << 24;
  };
  if (patch.size() < 14) return {"Error reading GAME.PAT\n", "", false};
  // The magic is tested before the fingerprint's length: a file of 14 bytes with a wrong magic is
  // not valid, one with the right magic is a read error.
  if (patch.compare(0, 4, std::string("QVZ\0", 4)) != 0) {
    return {"GAME.PAT is not a valid patch file\n", "", false};
  }
  if (patch.size() < 270) return {"Error reading GAME.PAT\n", "", false};
  // The sizes are signed, so FFFFFFFB is -5 and a negative newSize simply gives no tail.
  int64_t oldSize = static_cast<int32_t>(u32(4));
  int64_t newSize = static_cast<int32_t>(u32(8));
  // Either mode byte suffices to select records, so 0x0100 does as well as 1.
  bool xorMode = patch[12] == 0 && patch[13] == 0;
  size_t p = 270, t = 0;
  int counter = 0;
  // The dot comes before its byte is counted: 8193 bytes show none, the 8194th shows the first and
  // sets the counter to 1, and the 16387th shows the second.
  auto step = [&] {
    if (counter > 8192) {
      e.text += ".";
      counter = 0;
    }
    ++counter;
  };
  // The dots so far stay in front of the message, and ok stays false.
  auto fail = [&](const char* name) {
    e.text += std::string("Unexpected EOF in ") + name + "\n";
    return e;
  };
  // A record: false when cut short.
  auto record = [&](int64_t previous, int64_t* position, int* value) {
    if (p >= patch.size()) return false;
    // The first byte chooses the form: 00 has a 16-bit offset behind it, FF an absolute 32-bit
    // position, and 01 to FE are the offset itself. A value byte ends each form.
    int code = static_cast<unsigned char>(patch[p++]);
    if (code == 0) {
      if (p + 2 > patch.size()) return false;
      int64_t delta = static_cast<unsigned char>(patch[p]) |
                      static_cast<unsigned char>(patch[p + 1]) << 8;
      p += 2;
      *position = static_cast<int32_t>(static_cast<uint32_t>(previous + delta));
    } else if (code == 0xFF) {
      if (p + 4 > patch.size()) return false;
      *position = static_cast<int32_t>(u32(p));
      p += 4;
    } else {
      *position = static_cast<int32_t>(static_cast<uint32_t>(previous + code));
    }
    // An offset or position without its value byte is a record cut short as well.
    if (p >= patch.size()) return false;
    *value = static_cast<unsigned char>(patch[p++]);
    return true;
  };
  int64_t pendingAt = 0;
  int pendingValue = 0;
  // Counting from -1 lets code 01 mean position 0. The record is read before the loop, so even an
  // oldSize of 0 needs one.
  if (!xorMode && !record(-1, &pendingAt, &pendingValue)) return fail("GAME.PAT");
  // k only grows, so a pending record at or before a written position is never matched. The old
  // bytes are then copied to the end, and p stays just behind that record, where the tail begins.
  for (int64_t k = 0; k < oldSize; ++k) {
    // The target is read before the patch, so when both end at the same byte the message names
    // GAME.DAT.
    if (t >= target.size()) return fail("GAME.DAT");
    unsigned char old = static_cast<unsigned char>(target[t++]);
    if (xorMode) {
      if (p >= patch.size()) return fail("GAME.PAT");
      e.output.push_back(static_cast<char>(old ^ static_cast<unsigned char>(patch[p++])));
      step();
    } else if (k == pendingAt) {
      // The next record is read at once, before the progress step.
      e.output.push_back(static_cast<char>(pendingValue));
      // The new record's offset counts from k, the position just written. If the record is
      // missing, the function returns before step, so a dot due at this byte is not shown.
      if (!record(k, &pendingAt, &pendingValue)) return fail("GAME.PAT");
      step();
    } else {
      e.output.push_back(static_cast<char>(old));
      step();
    }
  }
  // Makes no turn when newSize is at or below oldSize. The dot counter is not reset, so the tail
  // carries on the body's count.
  for (int64_t k = oldSize; k < newSize; ++k) {
    if (p >= patch.size()) return fail("GAME.PAT");
    e.output.push_back(static_cast<char>(patch[p++] ^ 0xFE));
    step();
  }
  e.text += "\n";
  e.ok = true;
  return e;
}

// Change records at random spacings, so that every offset code turns up,
// and now and then one that is never met.
std::string randomRecordPatch(const std::string& old, size_t tail, uint32_t seed) {
  std::string body;
  // The generator below needs a nonzero state, since shifting and XORing 0 gives 0 again. The same
  // seed gives the same patch, so a failing case can be repeated.
  uint32_t x = seed * 747796405u + 2891336453u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int64_t previous = -1;
  int64_t size = static_cast<int64_t>(old.size());
  while (true) {
    uint32_t r = next();
    // A quarter of the gaps lie in 1 to 254, a quarter in 0 to 29999 and the rest in 1 to 9, so
    // that records stand both close together and far apart.
    int64_t gap = r % 4 == 0 ? 1 + (r >> 8) % 254 : r % 4 == 1 ? (r >> 8) % 30000 : 1 + (r >> 8) % 9;
    int64_t at = previous + gap;
    bool absolute = (r >> 4) % 7 == 0;
    // At the target's end, or by chance about once in 97 records, the record is turned into one
    // that is never met: at the previous position, or at or beyond the end.
    if (at >= size || (r >> 12) % 97 == 0) at = (r >> 20) % 3 == 0 ? previous : size + (r >> 20);
    // An offset above 65535 does not fit in two bytes and needs the absolute form; about one
    // record in seven has that form anyway.
    if (absolute || at - previous > 65535 || at - previous < 0) {
      body.push_back('\xFF');
      body += le32(static_cast<uint32_t>(at));
    } else if (at - previous >= 1 && at - previous <= 254) {
      body.push_back(static_cast<char>(at - previous));
    } else {
      // Takes 0 and everything from 255 to 65535. As a single byte, 0 would read as the mark of
      // this form and 255 as the mark of the absolute one.
      body += std::string(1, '\0') + le16(static_cast<uint16_t>(at - previous));
    }
    body.push_back(static_cast<char>(next()));
    // No record is read after one that is never met, so the tail must follow it directly.
    if (at <= previous || at >= size) break;
    previous = at;
  }
  // Another seed than the one the caller used for old, so the tail does not repeat the target's
  // bytes.
  return body + randomBytes(tail, seed + 1);
}

TEST(ApplyPatch, RunsOfBytesMatchTheByteRulesWithAnyBufferSize) {
  // The smallest buffers split offsets, positions and record values between two fills; the largest
  // holds most of the files whole.
  const size_t bufferSizes[] = {1, 2, 3, 7, 64, 4093, 65536};
  // 8193 and 8194 lie on either side of the first dot.
  const size_t oldSizes[] = {0, 1, 300, 8193, 8194, 20000, 70000};
  struct Pair {
    std::string target, patch;
  };
  std::vector<Pair> pairs;
  int failures = 0;
  // 7 and 4 have no common factor, so 28 seeds pair each old size with each kind of damage exactly
  // once.
  for (uint32_t seed = 1; seed <= 28; ++seed) {
    size_t oldSize = oldSizes[seed % 7];
    std::string old = randomBytes(oldSize, seed);
    // Every third seed has no tail; the others have one of less than 20000 bytes.
    size_t tail = (seed * 7919) % 3 == 0 ? 0 : (seed * 104729) % 20000;
    std::string patch = patchHeader(static_cast<int32_t>(oldSize),
                                    static_cast<int32_t>(oldSize + tail), seed % 2 ? 1 : 0) +
                        fingerprintOf(old);
    if (seed % 2) {
      patch += randomRecordPatch(old, tail, seed);
    } else {
      // Any bytes make a valid XOR body and tail, so random ones of the right length will do.
      patch += randomBytes(oldSize + tail, seed + 50);
    }
    // Damage: cut the patch or the target short, make the target longer than
    // oldSize, or leave them whole.
    std::string target = old;
    switch (seed % 4) {
      // The new length lies between 270 and the full size, both included, so the header and
      // fingerprint stay whole and at times nothing is cut. Odd seeds have records, so this case
      // and case 3 meet record patches, and case 2 meets XOR patches.
      case 1: patch.resize(270 + (seed * 2654435761u) % (patch.size() - 269)); break;
      case 2: target.resize(target.size() / 2); break;
      case 3: if (seed % 8 == 3) target += randomBytes(5000, seed); break;
      default: break;
    }
    pairs.push_back({target, patch});
    failures += byteByByte(target, patch).ok ? 0 : 1;
  }
  // A target longer than oldSize: a run of adjacent records up to the last
  // position and a closing record right after it must not reach the bytes
  // beyond oldSize.
  {
    std::string old = randomBytes(1000, 77), patch = prefix(1000, 1010, 1, old);
    patch += bytes({0xFF}) + le32(990) + "a";
    // The record before stands at 990, so these nine take positions 991 to 999, the last one of
    // the 1000 old bytes. The 'z' record then names 1000, where the target still has a byte that
    // must not be used.
    for (int i = 0; i < 9; ++i) patch += bytes({0x01, 'b' + i});
    patch += bytes({0x01, 'z'}) + randomBytes(10, 79);
    pairs.push_back({old + randomBytes(3000, 78), patch});
  }
  // The patch data ends right after a record at a position where a dot is
  // due: the failed read of the next record comes before that dot.
  {
    std::string old = randomBytes(20000, 80);
    for (uint32_t at : {8193u, 2u * 8193u}) {
      pairs.push_back({old, prefix(20000, 20000, 1, old) + bytes({0xFF}) + le32(at) + "a"});
    }
    std::string dense = prefix(20000, 20000, 1, old) + bytes({0xFF}) + le32(8180) + "a";
    // Thirteen steps of 1 from 8180 end at 8193, so the due dot and the missing record meet at the
    // end of a run of adjacent records.
    for (int i = 0; i < 13; ++i) dense += bytes({0x01, 'b'});  // up to 8193
    pairs.push_back({old, dense});
    std::string last = randomBytes(8194, 81);  // its last position is 8193
    // All old bytes are used up here, yet the record after the last position is still read, and
    // its absence is a failure.
    pairs.push_back({last, prefix(8194, 8194, 1, last) + bytes({0xFF}) + le32(8193) + "z"});
  }
  // The seeds give both outcomes.
  EXPECT_GT(failures, 4);
  // The counts cover the 28 seeds and not the pairs added by hand. The two bounds make sure that
  // neither successes nor failures are nearly absent from the random cases.
  EXPECT_LT(failures, 24);
  for (size_t c = 0; c < pairs.size(); ++c) {
    // Worked out once per pair, as the result must not depend on the buffer size.
    Expected want = byteByByte(pairs[c].target, pairs[c].patch);
    for (size_t buffer : bufferSizes) {
      SCOPED_TRACE("case " + std::to_string(c) + ", buffers of " + std::to_string(buffer));
      TempDir dir;
      dir.write("GAME.DAT", pairs[c].target);
      dir.write("GAME.PAT", pairs[c].patch);
      // applyPatchBuffered gets bare file names, so they must lie in the current directory.
      InDirectory in(dir.path());
      bool ok = false;
      std::string out =
          captured([&] { ok = applyPatchBuffered("GAME.DAT", "GAME.NEW", "GAME.PAT", buffer); });
      EXPECT_EQ(ok, want.ok);
      EXPECT_EQ(out, want.text);
      // After a failure there is no finished output to compare; the result and the printed text
      // are checked in both cases.
      if (want.ok) {
        // Compared inside EXPECT_TRUE, which keeps tens of thousands of random bytes out of the
        // failure report.
        EXPECT_TRUE(dir.read("GAME.NEW") == want.output);
      }
    }
  }
}

}  // namespace
