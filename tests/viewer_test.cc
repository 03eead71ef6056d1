// The bug-fix list offer and pager, driven through standard input (a pipe):
// exact output bytes around the offer, for documents that probe the text
// rules and page breaks, and for key sequences at each prompt.
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/textfile.h"
#include "viewer/viewer.h"
#include "tests/harness/harness.h"

namespace {

const std::string kOffer = "Press <Enter> to see the list of bug fixes or <ESC> to quit.";
const std::string kMore = std::string(46, ' ') + "Press any key or <ESC> to exit...";
const std::string kEnd = std::string(55, ' ') + "Press any key to exit...";

std::string lineEnds(int n) { return std::string(static_cast<size_t>(n), '\n'); }

// "line 0" to "line n-1", each ended by CR LF as the authoring tool writes them.
std::string docLines(int from, int to, const std::string& end = "\r\n") {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + end;
  return s;
}

// The same lines as the console shows them.
std::string shownLines(int from, int to) { return docLines(from, to, "\n"); }

RunOptions withKeys(const std::string& keys) {
  RunOptions o;
  o.input = keys;
  o.timeoutSeconds = 20;
  return o;
}

// What the run prints before the offer and after it: everything up to the
// point where the offer starts (the frame and the commit phase's greeting),
// learnt from a run without a bug-fix list.
struct Surroundings {
  std::string before;
};

const Surroundings& surroundings() {
  static const Surroundings s = [] {
    TempDir dir;
    Description d;
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir, withKeys("\r\r\r"));
    Surroundings out;
    std::string rule = closingRule();
    if (r.out.size() >= rule.size() && r.out.compare(r.out.size() - rule.size(), rule.size(), rule) == 0) {
      out.before = r.out.substr(0, r.out.size() - rule.size());
    }
    return out;
  }();
  return s;
}

// With no bug-fix list the commit's greeting meets the closing rule.
TEST(Viewer, WithoutDocumentTheGreetingMeetsTheClosingRule) {
  Description d;
  EXPECT_EQ(surroundings().before, frameFor(d) + "Deleting patch files.\n\nEnjoy Demo v.1.01!\n\n");
}

std::string dots(size_t n) { return std::string(n, '.'); }

// A whole upgrade of two files, from the frame to the closing rule, with the
// bug-fix list paged through to its end.
TEST(Viewer, WholeUpgradeWithThePagedList) {
  TempDir dir;
  Description d;
  d.product = "Star Lanes";
  d.patchNumber = "102";
  d.oldVersion = "110";
  d.newVersion = "120";
  d.entries = {{"GAME.EXE", "GAME.PAT", "", "GAME.NEW"}, {"levels.dat", "LEVELS.PAT", "", "LEVELS.NEW"}};
  const std::string gameOld = randomBytes(20000, 1);
  std::string gameNew = gameOld + randomBytes(500, 2);
  gameNew[100] ^= 0x55;
  const std::string levelsOld = randomBytes(9000, 3);
  std::string levelsNew = levelsOld;
  levelsNew[8999] = 'x';
  dir.write("UPG102.PDF", d.bytes());
  dir.write("UPG102.EXE", "program", 0755);
  dir.write("GAME.EXE", gameOld);
  dir.write("GAME.PAT", xorPatch(gameOld, gameNew));
  dir.write("levels.dat", levelsOld);
  dir.write("LEVELS.PAT", recordPatch(levelsOld, levelsNew));
  const std::string doc = docLines(0, 25) + "\x1a" "never shown\r\n";
  dir.write("upg102.doc", doc);

  RunResult r = runUpgradeIn(dir, withKeys("\rq\r\r"));
  std::string expected = frameFor(d, "UPG102.EXE");
  for (const char* target : {"GAME.EXE", "levels.dat"}) {
    expected += std::string("Verifying ") + target + "'s finger print:" + dots(15) + "\n" + target +
                " is valid.\n\n";
  }
  expected += "Patching GAME.EXE:" + dots((gameNew.size() - 1) / 8193) + "\nGAME.EXE successfully patched.\n\n";
  expected += "Patching levels.dat:" + dots(1) + "\nlevels.dat successfully patched.\n\n";
  expected += "Deleting patch files.\n\nEnjoy Star Lanes v.1.20!\n\n";
  expected += kOffer + "\n\n" + shownLines(0, 23) + "\n" + kMore + "\n" + shownLines(23, 25) + lineEnds(22) +
              kEnd + closingRule();
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
  std::map<std::string, std::string> left = {
      {"GAME.EXE", gameNew}, {"levels.dat", levelsNew}, {"upg102.doc", doc}};
  EXPECT_EQ(dir.snapshot(), left);
}

// Under a UTF-8 locale the list's code page 437 bytes reach the console as
// their UTF-8 characters.
TEST(Viewer, ListShownInUtf8) {
  TempDir dir;
  dir.write("UPG.PDF", Description().bytes());
  dir.write("UPG.DOC", "\xC4\xB3 caf\x82\r\n");
  RunOptions o = withKeys("\r\r");
  o.utf8 = true;
  RunResult r = runUpgradeIn(dir, o);
  EXPECT_NE(r.out.find(kOffer + "\n\n\u2500\u2502 caf\u00e9\n" + lineEnds(23) + kEnd + "\n\u2500"),
            std::string::npos);
}

struct PagingCase {
  const char* name;
  std::optional<std::string> doc;  // unset: no bug-fix list at all
  std::string input;               // the keys, as standard input
  std::string shown;               // what the viewer prints
  std::string docName = "UPG.DOC";
};

// A literal with its NUL bytes kept.
template <size_t N>
std::string withNuls(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

std::vector<PagingCase> pagingCases() {
  const std::string pager = kOffer + "\n\n";
  const std::string x4095 = repeat('x', 4095);
  return {
      {"NoDocument", std::nullopt, "\r\r", ""},
      {"EmptyDocument", "", "\rq", pager + lineEnds(24) + kEnd},
      {"StartsWithCtrlZ", "\x1a" "hidden\r\n", "\r\r", pager + lineEnds(24) + kEnd},
      {"TwentyTwoPieces", docLines(0, 22), "\r ", pager + shownLines(0, 22) + lineEnds(2) + kEnd},
      {"TwentyThreePieces", docLines(0, 23), "\r\r ",
       pager + shownLines(0, 23) + lineEnds(1) + kMore + "\n" + lineEnds(24) + kEnd},
      {"TwentyFourPieces", docLines(0, 24), "\r\r ",
       pager + shownLines(0, 23) + lineEnds(1) + kMore + "\n" + shownLines(23, 24) + lineEnds(23) + kEnd},
      {"FiftyPieces", docLines(0, 50), "\r\r\r\r",
       pager + shownLines(0, 23) + "\n" + kMore + "\n" + shownLines(23, 46) + "\n" + kMore + "\n" +
           shownLines(46, 50) + lineEnds(20) + kEnd},
      {"Line118IsOnePiece", repeat('a', 118) + "\r\nnext\r\n", "\r\r",
       pager + repeat('a', 118) + "\nnext\n" + lineEnds(22) + kEnd},
      {"Line119LeavesItsLineEndAlone", repeat('a', 119) + "\r\nnext\r\n", "\r\r",
       pager + repeat('a', 119) + "\nnext\n" + lineEnds(21) + kEnd},
      {"Line300IsThreePieces", repeat('a', 300) + "\r\n", "\r\r",
       pager + repeat('a', 300) + "\n" + lineEnds(21) + kEnd},
      // 23 long lines of two pieces each fill a page with 11.5 lines.
      {"LongLinesCountAsPieces", [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += std::string(150, static_cast<char>('a' + i)) + "\r\n";
         return s;
       }(),
       "\r\x1b",
       pager + [] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += std::string(150, static_cast<char>('a' + i)) + "\n";
         return s + std::string(119, 'l');
       }() + "\n" + kMore},
      {"LoneCrStays", "ab\rcd\r\nlast\r", "\r\r", pager + "ab\rcd\nlast\r" + lineEnds(22) + kEnd},
      {"CrCrLfKeepsTheFirstCr", "a\r\r\nb\n", "\r\r", pager + "a\r\nb\n" + lineEnds(22) + kEnd},
      {"LfAloneEndsALine", "one\ntwo\n", "\r\r", pager + "one\ntwo\n" + lineEnds(22) + kEnd},
      {"CrLfAtTheReadBufferEdge", x4095 + "\r\nend\r\n", "\r\r\r",
       // 4095 x are 34 pieces of 119 and one of 49 with the line end.
       pager + repeat('x', 23 * 119) + "\n" + kMore + "\n" + repeat('x', 4095 - 23 * 119) + "\nend\n" +
           lineEnds(11) + kEnd},
      {"NulEndsThePrintedPartOfItsPiece", withNuls("ab\0cd\r\nnext\r\n"), "\r\r",
       pager + "abnext\n" + lineEnds(22) + kEnd},
      {"PercentSignsArePlainText", "%s %d %n %%\r\n", "\r\r", pager + "%s %d %n %%\n" + lineEnds(23) + kEnd},
      {"TextAfterCtrlZIsNeverShown", "shown\r\n\x1ahidden\r\n", "\r\r", pager + "shown\n" + lineEnds(23) + kEnd},
      {"CrBeforeCtrlZStays", "shown\r\x1a\n", "\r\r", pager + "shown\r" + lineEnds(23) + kEnd},
      {"LastLineWithoutLineEnd", "tail", "\r\r", pager + "tail" + lineEnds(23) + kEnd},
      {"HighBytesUnchanged", "\xC4\xB3\xFF\r\n", "\r\r", pager + "\xC4\xB3\xFF\n" + lineEnds(23) + kEnd},
      {"LowerCaseNameFound", "found\r\n", "\r\r", pager + "found\n" + lineEnds(23) + kEnd, "upg.doc"},

      // Keys at the offer.
      {"EscAtOfferLeavesItsLineOpen", docLines(0, 3), "\x1b", kOffer},
      {"OtherKeysAtOfferAreIgnored", docLines(0, 3), withNuls("aq \t\0H\0;\x7f\x1b"), kOffer},
      {"LfIsEnterAtOffer", docLines(0, 3), "\n\n", pager + shownLines(0, 3) + lineEnds(21) + kEnd},
      {"InputEndsAtOffer", docLines(0, 3), "", kOffer},
      {"InputEndsAfterIgnoredKeysAtOffer", docLines(0, 3), "xyz", kOffer},

      // Keys at "Press any key or <ESC> to exit...".
      {"EscAtMoreLeaves", docLines(0, 30), "\r\x1b\r", pager + shownLines(0, 23) + "\n" + kMore},
      {"OtherKeysAtMoreAreIgnored", docLines(0, 30), withNuls("\rab\0P \x1bx"),
       pager + shownLines(0, 23) + "\n" + kMore},
      {"EnterAfterIgnoredKeysAtMore", docLines(0, 30), withNuls("\rq\0H\r\r"),
       pager + shownLines(0, 23) + "\n" + kMore + "\n" + shownLines(23, 30) + lineEnds(17) + kEnd},
      {"InputEndsAtMore", docLines(0, 30), "\r", pager + shownLines(0, 23) + "\n" + kMore},

      // Keys at "Press any key to exit...": every key leaves, Enter too.
      {"EnterAtEndLeaves", docLines(0, 2), "\r\r\r", pager + shownLines(0, 2) + lineEnds(22) + kEnd},
      {"EscAtEndLeaves", docLines(0, 2), "\r\x1b", pager + shownLines(0, 2) + lineEnds(22) + kEnd},
      {"NulAtEndLeaves", docLines(0, 2), withNuls("\r\0H"), pager + shownLines(0, 2) + lineEnds(22) + kEnd},
      {"InputEndsAtEnd", docLines(0, 2), "\r", pager + shownLines(0, 2) + lineEnds(22) + kEnd},
  };
}

void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.name; }

class Paging : public testing::TestWithParam<PagingCase> {};

TEST_P(Paging, PrintsExactlyThePages) {
  const PagingCase& c = GetParam();
  const std::string& before = surroundings().before;
  ASSERT_FALSE(before.empty());
  TempDir dir;
  Description d;
  dir.write("UPG.PDF", d.bytes());
  if (c.doc) dir.write(c.docName, *c.doc);
  RunResult r = runUpgradeIn(dir, withKeys(c.input));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, before + c.shown + closingRule());
  EXPECT_EQ(r.status, 0);
  if (c.doc) {
    EXPECT_EQ(dir.read(c.docName), *c.doc);  // only ever read
  }
}

INSTANTIATE_TEST_SUITE_P(Viewer, Paging, testing::ValuesIn(pagingCases()),
                         [](const testing::TestParamInfo<PagingCase>& info) { return info.param.name; });

// The keys are read one at a time: whatever follows the last key the
// viewer needs is left in standard input for the next reader.
TEST(Viewer, NoReadingAhead) {
  const std::string& before = surroundings().before;
  ASSERT_FALSE(before.empty());
  struct Case {
    std::string doc, input, left;
  };
  const Case cases[] = {
      {docLines(0, 3), "\x1bREST", "REST"},
      {docLines(0, 3), "ab\x1b\x1b[A", "\x1b[A"},
      {docLines(0, 3), "\r\r\r\n", "\r\n"},
      {docLines(0, 30), "\rx\x1b\r", "\r"},
      {docLines(0, 23), "\r\r\x1bREST", "REST"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("UPG.PDF", Description().bytes());
    dir.write("UPG.DOC", c.doc);
    RunOptions o = withKeys(c.input);
    o.args = {"-c", upgradeShellCommand() + "; cat >&2"};
    RunResult r = runProgram("/bin/sh", dir.path(), o);
    EXPECT_EQ(r.err, c.left) << c.input;
    EXPECT_EQ(r.status, 0);
  }
}

// A bug-fix list that cannot be opened as a file: no offer, no key read, no
// wait, whatever the key input would be.
TEST(Viewer, UnopenableDocumentIsSilent) {
  const std::string& before = surroundings().before;
  ASSERT_FALSE(before.empty());
  struct Setup {
    const char* what;
    void (*make)(const TempDir&);
  };
  const Setup setups[] = {
      {"directory", [](const TempDir& d) { mkdir(d.at("UPG.DOC").c_str(), 0755); }},
      {"fifo", [](const TempDir& d) { mkfifo(d.at("UPG.DOC").c_str(), 0644); }},
      {"two case variants",
       [](const TempDir& d) {
         d.write("upg.doc", "one\r\n");
         d.write("Upg.Doc", "two\r\n");
       }},
      {"dangling link", [](const TempDir& d) { symlink("nowhere.txt", d.at("UPG.DOC").c_str()); }},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.what);
    // Windows has no FIFOs, and a Windows directory cannot hold two names
    // that differ only in letter case.
    std::string what = s.what;
    if (upgradeIsWindows() && (what == "fifo" || what == "two case variants")) continue;
    TempDir dir;
    dir.write("UPG.PDF", Description().bytes());
    s.make(dir);
    RunResult r = runUpgradeIn(dir, withKeys("\r\r\r"));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, before + closingRule());
    EXPECT_EQ(r.status, 0);
  }
}

// A symbolic link to a regular file counts as that file.
TEST(Viewer, LinkedDocumentIsShown) {
  const std::string& before = surroundings().before;
  ASSERT_FALSE(before.empty());
  TempDir dir;
  dir.write("UPG.PDF", Description().bytes());
  dir.write("notes.txt", "linked\r\n");
  ASSERT_EQ(symlink("notes.txt", dir.at("UPG.DOC").c_str()), 0);
  RunResult r = runUpgradeIn(dir, withKeys("\r\r"));
  EXPECT_EQ(r.out, before + kOffer + "\n\nlinked\n" + lineEnds(23) + kEnd + closingRule());
}

// The list vanishes between the offer and the pager, which a run cannot
// arrange: the pager then shows an empty list and waits for one key, and
// reads nothing from anywhere else.
TEST(Viewer, PagerWithVanishedDocumentShowsAnEmptyList) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out[1], 1);
    close(out[0]);
    if (chdir(dir.path().c_str()) != 0) _exit(1);
    consoleInit();
    showBugFixList("UPG.DOC");
    _exit(0);
  }
  close(out[1]);
  std::string got = readToEndAndClose(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "\n\n" + lineEnds(24) + kEnd);
}

// A read error is hard to provoke on a regular file, so it is made here by
// pointing an open text file at a directory once its first bytes are in.
TEST(TextFile, ReadErrorDropsThePieceAndEndsTheText) {
  TempDir dir;
  dir.write("doc.txt", "abc");
  std::string path = dir.at("doc.txt");
  TextFile f;
  ASSERT_TRUE(openText(&f, path.c_str()));
  char piece[120];
  // Gather "ab\n" and "cd" from the buffer, then meet the error while the
  // second piece waits for its line end.
  memcpy(f.buf, "ab\ncd", 5);
  f.stream.len = 5;
  close(f.stream.fd);
  f.stream.fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(f.stream.fd, 0);
  ASSERT_TRUE(readPiece(&f, piece, sizeof piece));
  EXPECT_STREQ(piece, "ab\n");
  EXPECT_FALSE(readPiece(&f, piece, sizeof piece));
  EXPECT_STREQ(piece, "");
  EXPECT_FALSE(readPiece(&f, piece, sizeof piece));
  closeText(&f);
}

// A CR whose look-ahead meets the error is dropped with its piece too.
TEST(TextFile, ReadErrorAfterCr) {
  TempDir dir;
  dir.write("doc.txt", "");
  TextFile f;
  ASSERT_TRUE(openText(&f, dir.at("doc.txt").c_str()));
  memcpy(f.buf, "ab\r", 3);
  f.stream.len = 3;
  close(f.stream.fd);
  f.stream.fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  char piece[120];
  EXPECT_FALSE(readPiece(&f, piece, sizeof piece));
  closeText(&f);
}

}  // namespace
