// The main flow seen from outside: help requests, the presence check, the
// screen frame and the console encoding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/harness/harness.h"

namespace {

const std::string kHint = usageHint();

Description threeEntries() {
  Description d;
  d.entries = {{"A.EXE", "A.PAT", "", "A.NEW"},
               {"B.EXE", "B.PAT", "", "B.NEW"},
               {"C.EXE", "C.PAT", "", "C.NEW"}};
  return d;
}

TEST(MainFlow, HelpRequestNeedsOneArgumentEndingInQuestionMark) {
  struct Case {
    std::vector<std::string> args;
    bool isHelp;
  };
  std::vector<Case> cases = {
      {{"?"}, true},       {{"/?"}, true},      {{"help?"}, true}, {{"??"}, true},
      {{"?x"}, false},     {{""}, false},       {{"?", "x"}, false}, {{"x", "?"}, false},
      {{"+?-"}, false},    {{"-?"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    Description d = threeEntries();
    dir.write("UPG.PDF", d.bytes());  // no targets: a normal run stops at presence
    RunResult r = runUpgradeIn(dir, {.args = c.args});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out, c.isHelp ? kHint : kHint + "\a\nPatch failed.\n");
  }
}

TEST(MainFlow, HelpRequestAfterAFailedLoadShowsOnlyTheLoaderMessage) {
  TempDir dir;
  RunResult r = runUpgradeIn(dir, {.args = {"?"}});
  EXPECT_EQ(r.out, "Could not find a .PDF file\n\aPatch failed.");
  EXPECT_EQ(r.status, 13);
}

TEST(MainFlow, OwnHelpAndVersionNeedNoDescription) {
  for (const char* arg : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(arg);
    TempDir dir;
    dir.write("UPG.PDF", "broken");  // never read
    RunResult r = runUpgradeIn(dir, {.args = {arg}});
    EXPECT_EQ(r.status, 0);
    if (std::string(arg) == "--version") {
      EXPECT_EQ(r.out, "upgrade (upkit) " UPKIT_VERSION "\n");
    } else {
      EXPECT_EQ(r.out.rfind("Usage: upgrade", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
    EXPECT_EQ(dir.read("UPG.PDF"), "broken");
  }
  // With another argument beside it, -h is an ordinary ignored argument.
  TempDir dir;
  RunResult r = runUpgradeIn(dir, {.args = {"-h", "x"}});
  EXPECT_EQ(r.out, "Could not find a .PDF file\n\aPatch failed.");
}

// An option the program does not know is refused before the load: one line
// on standard error, status 64, nothing changed. An empty upgrade would
// delete its description file and program if it ran.
TEST(MainFlow, UnknownOptionIsRefusedBeforeAnything) {
  const std::vector<std::vector<std::string>> refused = {
      {"--dry-run"}, {"-x"}, {"-"}, {"--"}, {"-?-"}, {"--dry-run", "?"}, {"-H"}, {"--versions"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDir dir;
    dir.write("UPG.PDF", Description().bytes());
    dir.write("UPG.EXE", "program");
    auto before = dir.snapshot();
    RunResult r = runUpgradeIn(dir, {.args = args});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "upgrade: unknown option " + args[0] + " (see upgrade --help)\n");
    EXPECT_EQ(dir.snapshot(), before);
  }
  // Other argument lists stay ignored, a DOS-style switch included.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/x"}, {"x", "-y"}, {"dry-run"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDir dir;
    dir.write("UPG.PDF", Description().bytes());
    RunResult r = runUpgradeIn(dir, {.args = args});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists("UPG.PDF"));
  }
}

TEST(MainFlow, PresenceCheckStopsAtTheFirstMissingTarget) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> layB;
  };
  std::vector<Case> cases = {
      {"missing", [](const TempDir&) {}},
      {"a directory", [](const TempDir& d) { mkdir(d.at("B.EXE").c_str(), 0755); }},
      {"a FIFO (never blocks)", [](const TempDir& d) { mkfifo(d.at("B.EXE").c_str(), 0644); },
      },
      {"lower case on disk", [](const TempDir& d) { d.write("b.exe", "x"); }},
      {"two case variants", [](const TempDir& d) { d.write("b.exe", "x"); d.write("B.exE", "y"); }},
      {"a link to a file", [](const TempDir& d) {
         d.write("real", "x");
         symlink("real", d.at("B.EXE").c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Description d = threeEntries();
    dir.write("UPG.PDF", d.bytes());
    dir.write("A.EXE", "a");
    c.layB(dir);  // C.EXE stays missing
    auto before = dir.snapshot();
    RunResult r = runUpgradeIn(dir, {.timeoutSeconds = 10});
    EXPECT_FALSE(r.timedOut);
    // B's failure or, when B is fine, C's: the same bytes either way.
    EXPECT_EQ(r.out, kHint + "\a\nPatch failed.\n");
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(MainFlow, TitleIsCentredOnEightyColumns) {
  // The title is the product name plus 17 characters.
  struct Case {
    size_t titleLength;
    size_t blanks;
  };
  std::vector<Case> cases = {{20, 30}, {21, 30}, {22, 29}, {79, 1}, {80, 0}, {81, 0}, {96, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.titleLength);
    Description d;
    d.product = std::string(c.titleLength - 17, 'N');
    TempDir dir;
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir);
    std::string line = "\n" + std::string(c.blanks, ' ') + d.product + " v.1.00 to v.1.01\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, frameFor(d).size()), frameFor(d));
  }
}

TEST(MainFlow, FrameIsExactAndEndsWithTheClosingRule) {
  Description d;
  d.patchNumber = "042";
  d.oldVersion = "123";
  d.newVersion = "124";
  TempDir dir;
  dir.write("UPG.PDF", d.bytes());
  RunResult r = runUpgradeIn(dir);
  std::string rule(79, '\xC4');
  std::string frame = "\n" + rule + "\n" +
                      "Patch upgrade #042-123-124 (v.1.02)                Copyright 2026 upkit project\n"
                      "\n" + std::string(30, ' ') + "Demo v.1.23 to v.1.24\n" + rule + "\n";
  EXPECT_EQ(r.out.substr(0, frame.size()), frame);
  ASSERT_GE(r.out.size(), closingRule().size());
  EXPECT_EQ(r.out.substr(r.out.size() - closingRule().size()), closingRule());
  EXPECT_EQ(r.status, 0);
  // The banner of three-character values is as wide as the rules.
  EXPECT_EQ(frame.find('\n', 81) - 81, 79u);
}

TEST(MainFlow, Utf8LocaleShowsCodePage437Characters) {
  Description d;
  d.product = "Caf\x82 \xC9\xCD\xBB";  // é and three box-drawing characters
  TempDir dir;
  dir.write("UPG.PDF", d.bytes());
  RunResult utf8 = runUpgradeIn(dir, {.utf8 = true});
  std::string rule;
  for (int i = 0; i < 79; ++i) rule += "\xE2\x94\x80";  // U+2500
  EXPECT_EQ(utf8.out.rfind("\n" + rule + "\n", 0), 0u) << utf8.out;
  EXPECT_NE(utf8.out.find("Caf\xC3\xA9 \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 v.1.00"),
            std::string::npos);
  dir.write("UPG.PDF", d.bytes());  // the first run's commit deleted it
  RunResult plain = runUpgradeIn(dir);
  EXPECT_NE(plain.out.find(d.product + " v.1.00"), std::string::npos);
}

TEST(MainFlow, Utf8DecisionWithoutTheLocaleFiles) {
  SKIP_ON_WINDOWS(kNoLocale);
  // No machine has the qq_QQ locales: the C library loads none of them and
  // stays in C, as it does with every locale in a bare root. The names
  // decide, read as the library reads them.
  struct Case {
    std::vector<std::string> env;
    bool utf8;
  };
  std::vector<Case> cases = {
      {{"LC_ALL=qq_QQ.UTF-8"}, true},
      {{"LC_ALL=qq_QQ.utf8"}, true},
      {{"LC_ALL=qq_QQ.Utf-8@euro"}, true},
      {{"LC_ALL=", "LC_CTYPE=qq_QQ.UTF-8", "LANG=C"}, true},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=qq_QQ.UTF8"}, true},
      {{"LC_ALL=qq_QQ.ISO-8859-1", "LANG=qq_QQ.UTF-8"}, false},
      {{"LC_ALL=", "LC_CTYPE=C", "LANG=qq_QQ.UTF-8"}, false},
      {{"LC_ALL=", "LC_CTYPE=qq_QQ", "LANG=qq_QQ.UTF-8"}, false},
      {{"LC_ALL=qq_QQ.UTF-80"}, false},
      {{"LC_ALL=", "LANG="}, false},
  };
  std::string utf8Rule;
  for (int i = 0; i < 79; ++i) utf8Rule += "\xE2\x94\x80";
  Description d;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& e : c.env) shown += e + " ";
    SCOPED_TRACE(shown);
    TempDir dir;
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir, {.env = c.env});
    std::string rule = c.utf8 ? utf8Rule : std::string(79, '\xC4');
    EXPECT_EQ(r.out.rfind("\n" + rule + "\n", 0), 0u) << r.out;
  }
}

TEST(MainFlow, BellAndControlBytesPassThroughInUtf8) {
  TempDir dir;
  RunResult r = runUpgradeIn(dir, {.utf8 = true});
  EXPECT_EQ(r.out, "Could not find a .PDF file\n\aPatch failed.");
}

TEST(MainFlow, OutputIntoAClosedPipeIsNoReasonToStop) {
  TempDir dir;
  dir.write("UPG.PDF", Description().bytes());
  // The reader is gone before the program writes its first byte.
  RunResult r = runProgram("/bin/bash", dir.path(),
                           {.args = {"-c", "exec 3>&1; { sleep 0.2; exec " + upgradeShellCommand() +
                                               "; } | true; echo \"${PIPESTATUS[0]}\" >&3"}});
  EXPECT_EQ(r.out, "0\n");
}

}  // namespace

namespace {

// Builds a locale from the system's sources into dir; false when the
// machine lacks localedef or the locale's source.
bool makeLocale(const std::string& dir, const std::string& source, const std::string& charset,
                const std::string& name) {
  std::string cmd = "localedef -i " + source + " -f " + charset + " " + dir + "/" + name +
                    " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

TEST(MainFlow, LetterCaseFoldsOnlyAsciiLettersWhateverTheLocale) {
  TempDir locales;
  if (!makeLocale(locales.path(), "tr_TR", "UTF-8", "tr_TR.UTF-8") ||
      !makeLocale(locales.path(), "de_DE", "ISO-8859-1", "de_DE.ISO-8859-1")) {
    GTEST_SKIP() << "needs localedef and the tr_TR and de_DE locale sources";
  }
  struct Case {
    const char* locale;
    std::string held, onDisk;
    bool found;
  };
  std::vector<Case> cases = {
      // A Turkish locale folds I to a dotless i: FILE.DAT would miss file.dat.
      {"tr_TR.UTF-8", "FILE.DAT", "file.dat", true},
      // Latin-1 folds the accented letters: two different names would meet.
      {"de_DE.ISO-8859-1", "\xC9.DAT", "\xE9.dat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    TempDir dir;
    Description d;
    d.entries = {{c.held, "X.PAT", "", "X.NEW"}};
    dir.write("UPG.PDF", d.bytes());
    dir.write(c.onDisk, "old");
    RunResult r = runUpgradeIn(dir, {.locale = c.locale, .env = {"LOCPATH=" + locales.path()}});
    if (c.found) {
      EXPECT_EQ(r.status, 1) << r.out;  // present, then fails verification: no X.PAT
      EXPECT_NE(r.out.find("Verifying " + c.held + "'s finger print:"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 13) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - 16), "\a\nPatch failed.\n");
    }
  }
}

TEST(MainFlow, CharacterSetOfALoadableCtypeBesideAMissingCategory) {
  SKIP_ON_WINDOWS(kNoLocale);
  // "plain" is a UTF-8 locale whose name says no character set. LC_MESSAGES
  // names no installed locale, so setlocale(LC_ALL, "") fails, but LC_CTYPE
  // loads, and its character set counts.
  TempDir locales;
  if (!makeLocale(locales.path(), "C", "UTF-8", "plain")) {
    GTEST_SKIP() << "needs localedef and the C locale source";
  }
  TempDir dir;
  dir.write("UPG.PDF", Description().bytes());
  RunResult r = runUpgradeIn(dir, {.env = {"LC_ALL=", "LC_CTYPE=plain", "LANG=C",
                                           "LC_MESSAGES=qq_QQ.ISO-8859-1",
                                           "LOCPATH=" + locales.path()}});
  EXPECT_EQ(r.out.rfind("\n\xE2\x94\x80", 0), 0u) << r.out;
}

TEST(MainFlow, PresenceCheckTriesNoTargetAfterTheFirstMissingOne) {
  if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  TempDir dir;
  TempDir logs;
  Description d = threeEntries();
  dir.write("UPG.PDF", d.bytes());
  dir.write("A.EXE", "a");
  // LeakSanitizer cannot run its exit check under a tracer and ends the
  // program with status 1 there.
  RunOptions o = {.args = {"-f", "-e", "trace=%file", "-o", logs.at("trace")},
                  .env = {"LSAN_OPTIONS=detect_leaks=0"}};
  for (const std::string& word : upgradeCommand()) o.args.push_back(word);
  RunResult r = runProgram("/usr/bin/strace", dir.path(), o);
  EXPECT_EQ(r.status, 13);
  std::string trace = logs.read("trace");
  EXPECT_NE(trace.find("\"B.EXE\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("\"C.EXE\""), std::string::npos) << trace;
}

}  // namespace
