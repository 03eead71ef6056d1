// The commit's journal: its encoding, and the runs that find one (finishing
// the commit, or refusing a damaged journal).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "journal/journal.h"
#include "patchdata/crc32c.h"
#include "tests/harness/product.h"
#include "tests/harness/trace.h"

namespace {

TEST(JournalFormat, Crc32IsTheZipOne) { EXPECT_EQ(crc32Of("123456789", 9), 0xCBF43926u); }

TEST(JournalFormat, DecodesWhatItEncodesAndRefusesEveryDamage) {
  Journal j{"UPG102.PDF", std::string("u1\xFF\xFF\xFF\xFF", 6) + std::string(93, 'x'),
            {{5000, 0xE3069283u}, {0x1'0000'0001u, 0}}};
  std::string bytes = encodeJournal(j);
  ASSERT_EQ(bytes.size(), journalSize(j.descriptionFileName.size(), j.descriptionBytes.size(), 2));
  Journal back;
  std::string problem;
  ASSERT_EQ(decodeJournal(bytes, &back, &problem), JournalCheck::Valid) << problem;
  EXPECT_EQ(back.descriptionFileName, j.descriptionFileName);
  EXPECT_EQ(back.descriptionBytes, j.descriptionBytes);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].size, j.entries[1].size);
  EXPECT_EQ(back.entries[0].crc32c, j.entries[0].crc32c);

  for (const std::string& other : {std::string(), std::string("UPKJNL\r"), std::string(200, 'a')}) {
    EXPECT_EQ(decodeJournal(other, &back, &problem), JournalCheck::NotAJournal);
  }
  for (size_t at = kJournalMagicSize; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_EQ(decodeJournal(changed, &back, &problem), JournalCheck::Damaged) << "byte " << at;
  }
  for (size_t n = kJournalMagicSize; n < bytes.size(); ++n) {
    EXPECT_EQ(decodeJournal(bytes.substr(0, n), &back, &problem), JournalCheck::Damaged) << n;
  }
  EXPECT_EQ(decodeJournal(bytes + "x", &back, &problem), JournalCheck::Damaged);
  EXPECT_EQ(problem, "too long: " + std::to_string(bytes.size() + 1) + " bytes, " +
                         std::to_string(bytes.size()) + " expected");
  Journal noName{"", "x"};
  EXPECT_EQ(decodeJournal(encodeJournal(noName), &back, &problem), JournalCheck::Damaged);
}

// Installs p in dir and runs the upgrade until right before the first change
// whose log line is `change`, where it is killed.
void killBefore(const TempDir& dir, const Product& p, const std::string& change) {
  TempDir counting;
  p.install(counting);
  TraceResult full = runUpgradeTraced(counting, TraceOptions());
  auto at = std::find(full.log.begin(), full.log.end(), change);
  ASSERT_NE(at, full.log.end()) << change;
  p.install(dir);
  TraceOptions opt;
  opt.killBeforeChange = static_cast<int>(at - full.log.begin()) + 1;
  ASSERT_TRUE(runUpgradeTraced(dir, opt).killed);
}

TEST(Journal, WithTheDescriptionStillThereTheCommitIsFinishedFromTheJournal) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  Product p = smallProductWithoutBugList();
  killBefore(dir, p, "unlink UPG.PDF");
  ASSERT_TRUE(dir.exists("UPG.JNL"));
  ASSERT_TRUE(dir.exists("UPG.PDF"));
  EXPECT_TRUE(upgradeCompletes(dir, p, resumedTextUpToGreeting(p) + closingRule()));
}

TEST(Journal, HelpRequestIsAnsweredFromTheJournal) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  Product p = smallProductWithoutBugList();
  killBefore(dir, p, "rename DATA.NEW -> DATA.DAT");
  std::map<std::string, std::string> before = dir.snapshot();
  RunOptions opt;
  opt.args = {"?"};
  RunResult r = runUpgradeIn(dir, opt);
  EXPECT_EQ(r.out, usageHint());
  EXPECT_EQ(r.status, 13);
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
}

TEST(Journal, DamagedJournalIsRefusedAndNothingChanges) {
  SKIP_UNLESS_TRACEABLE();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    const char* name;  // the journal's name in the message
  };
  auto flip = [](size_t fromEnd) {
    return [fromEnd](const TempDir& dir) {
      std::string j = dir.read("UPG.JNL");
      j[j.size() - fromEnd] = static_cast<char>(j[j.size() - fromEnd] ^ 0x20);
      dir.write("UPG.JNL", j);
    };
  };
  const Case cases[] = {
      {"a byte of the checksum", flip(1), "UPG.JNL"},
      {"a byte of an entry", flip(20), "UPG.JNL"},
      {"a byte of the name", [](const TempDir& dir) {
         std::string j = dir.read("UPG.JNL");
         j[kJournalMagicSize + 2] = 'X';
         dir.write("UPG.JNL", j);
       }, "UPG.JNL"},
      {"cut short", [](const TempDir& dir) {
         std::string j = dir.read("UPG.JNL");
         dir.write("UPG.JNL", j.substr(0, j.size() / 2));
       }, "UPG.JNL"},
      {"under another name", [](const TempDir& dir) {
         ASSERT_EQ(rename(dir.at("UPG.JNL").c_str(), dir.at("OTHER.JNL").c_str()), 0);
       }, "OTHER.JNL"},
      {"unreadable", [](const TempDir& dir) {
         ASSERT_EQ(chmod(dir.at("UPG.JNL").c_str(), 0600), 0);  // and the run is nobody's
       }, "UPG.JNL"},
  };
  Product p = smallProductWithoutBugList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions opt;
    if (std::string(c.what) == "unreadable") {
      if (geteuid() != 0 || !nobodyUser(&opt.uid, &opt.gid)) continue;
    }
    TempDir dir;
    killBefore(dir, p, "rename DATA.NEW -> DATA.DAT");
    c.damage(dir);
    std::map<std::string, std::string> before = dir.snapshot();
    RunResult r = runUpgradeIn(dir, opt);
    EXPECT_EQ(r.out, std::string("The upgrade journal ") + c.name + " is damaged\n\aPatch failed.");
    EXPECT_EQ(r.status, 13);
    EXPECT_TRUE(sameFiles(dir.snapshot(), before));
  }
}

TEST(Journal, TwoJournalsAreRefused) {
  SKIP_UNLESS_TRACEABLE();
  TempDir dir;
  Product p = smallProductWithoutBugList();
  killBefore(dir, p, "unlink UPG.PDF");
  dir.write("OLD.JNL", dir.read("UPG.JNL"));
  std::map<std::string, std::string> before = dir.snapshot();
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out, "There is more than one .JNL file in this directory\n\aPatch failed.");
  EXPECT_EQ(r.status, 13);
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
}

// A *.jnl file without the magic is not a journal: the run is a normal one
// and prints exactly what it prints without that file.
TEST(Journal, FileWithoutTheMagicIsNoJournal) {
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.bystanders["NOTES.JNL"] = "a diary, not a journal";
  p.install(dir);
  EXPECT_TRUE(upgradeCompletes(dir, p, successTextUpToGreeting(p) + closingRule()));
}

TEST(Journal, JournalNamesConflictWithTheNamesOfTheData) {
  for (const char* name : {"UPG.JNL", "upg.jnt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    Product p = smallProductWithoutBugList();
    p.files[2].output = name;
    p.install(dir);
    std::map<std::string, std::string> before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, std::string("Conflicting file name ") + name + " in UPG.PDF\n\aPatch failed.");
    EXPECT_EQ(r.status, 13);
    EXPECT_TRUE(sameFiles(dir.snapshot(), before));
  }
}

// A replacement that fails while a commit is being finished: the journal and
// the program's file stay, and once the cause is removed a third run
// completes the upgrade.
TEST(Journal, ReplacementThatFailsInAResumedCommitKeepsTheJournal) {
  SKIP_UNLESS_TRACEABLE();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir dir;
  Product p = smallProductWithoutBugList();
  killBefore(dir, p, "unlink UPG.PDF");
  const ProductFile& stuck = p.files[1];
  RunOptions opt;
  if (!makeTargetStuck(dir, stuck, &opt)) GTEST_SKIP() << "no user nobody";

  RunResult r = runUpgradeIn(dir, opt);
  EXPECT_EQ(r.out, commitFailedText(p, "Could not replace DATA.DAT with DATA.NEW", true));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(keptForANextRun(dir, p, stuck));
  EXPECT_FALSE(dir.exists(p.description));

  releaseStuckTarget(dir, stuck, opt);
  EXPECT_TRUE(upgradeCompletes(dir, p, resumedTextUpToGreeting(p) + closingRule(), opt));
}

}  // namespace

namespace {

// Files under the journal's names that are no journal of the run's belong to
// the product or its user: the commit refuses to begin rather than replace
// or delete them, and changes nothing but the outputs it has written.
TEST(Journal, FilesUnderTheJournalNamesAreNeverReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {{"UPG.JNL", "a diary"},
                             {"upg.jnl", ""},
                             {"UPG.JNT", "user data, not a journal"},
                             {"upg.jnt", "UPKJNX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Product p = smallProductWithoutBugList();
    p.bystanders[c.name] = c.bytes;
    p.install(dir);
    std::map<std::string, std::string> before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, commitFailedText(p, "Could not write the upgrade journal " + journalOf(p)));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(sameFiles(dir.snapshot(), withOutputs(before, p)));  // only the outputs are new
  }
}

// A temporary journal that was cut short while being written is a leftover
// of an earlier run: it is replaced, and the upgrade completes.
TEST(Journal, LeftoverTemporaryJournalIsReplaced) {
  for (const std::string& bytes : {std::string(), std::string("UPKJ"),
                                   std::string("UPKJNL\r\n\x07")}) {
    SCOPED_TRACE(bytes.size());
    TempDir dir;
    Product p = smallProductWithoutBugList();
    p.install(dir);
    dir.write(journalTempOf(p), bytes);
    EXPECT_TRUE(upgradeCompletes(dir, p));
  }
}

}  // namespace

namespace {

// A resumed commit counts an entry as done only when its target holds the
// new contents the journal records, moves an output only when it is complete,
// and otherwise changes nothing and keeps the journal.
TEST(Journal, ResumeProvesEachEntryFromTheFiles) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProductWithoutBugList();
  const ProductFile& game = p.files[0];
  struct Case {
    const char* what;
    const char* killedBefore;
    std::function<void(const TempDir&)> then;
    std::string out;
    int status;
    // The files expected afterwards; empty: the directory as it was.
    std::function<std::map<std::string, std::string>()> after;
  };
  const Case cases[] = {
      {"the user's own file beside a new target, named like its output but for letter case",
       "unlink GAME.PAT",
       [](const TempDir& dir) { dir.write("game.new", "the user's own file"); },
       resumedTextUpToGreeting(p) + closingRule(), 0,
       [&] {
         std::map<std::string, std::string> files = p.upgraded();
         files["game.new"] = "the user's own file";
         return files;
       }},
      {"a journal of an earlier upgrade under the next one",
       "unlink UPG.JNL",
       [&](const TempDir& dir) {
         // Finished by hand; the next upgrade ships patch data of the same names.
         Description next = p.describe();
         next.oldVersion = "101";
         next.newVersion = "102";
         dir.write("NEXT.PDF", next.bytes());
         for (const ProductFile& f : p.files) dir.write(f.patch, "the next upgrade's patch data");
       },
       "The upgrade journal UPG.JNL is not of the upgrade in NEXT.PDF\n\aPatch failed.", 13,
       nullptr},
      {"the old release restored from a backup and the upgrade unpacked again",
       "rename DATA.NEW -> DATA.DAT",
       [&](const TempDir& dir) { p.install(dir); },
       commitFailedText(p, "GAME.EXE is not the new version, and its new file GAME.NEW is missing",
                        true),
       3, nullptr},
      {"an output cut short after the journal was written",
       "rename GAME.NEW -> GAME.EXE",
       [&](const TempDir& dir) { dir.write(game.output, game.newData.substr(0, 100)); },
       commitFailedText(p, "GAME.EXE is not the new version, and its new file GAME.NEW is damaged",
                        true),
       3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    killBefore(dir, p, c.killedBefore);
    c.then(dir);
    std::map<std::string, std::string> before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(sameFiles(dir.snapshot(), c.after ? c.after() : before));
  }
}

// The way past a journal that cannot be finished, as the README tells it:
// with the old release back, deleting the journal lets the upgrade run anew.
TEST(Journal, DeletingAJournalThatCannotBeFinishedLetsTheUpgradeRunAgain) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProductWithoutBugList();
  TempDir dir;
  killBefore(dir, p, "rename DATA.NEW -> DATA.DAT");
  p.install(dir);
  EXPECT_EQ(runUpgradeIn(dir).status, 3);
  ASSERT_EQ(unlink(dir.at(journalOf(p)).c_str()), 0);
  EXPECT_TRUE(upgradeCompletes(dir, p, successTextUpToGreeting(p) + closingRule()));
}

// A journal of the layout before entry records were kept cannot prove
// anything: it is refused as damaged.
TEST(Journal, JournalOfTheEarlierLayoutIsDamaged) {
  SKIP_UNLESS_TRACEABLE();
  Product p = smallProductWithoutBugList();
  TempDir dir;
  killBefore(dir, p, "rename DATA.NEW -> DATA.DAT");
  std::string bytes = dir.read("UPG.JNL");
  Journal j;
  ASSERT_EQ(decodeJournal(bytes, &j, nullptr), JournalCheck::Valid);
  // The earlier layout: the same fields without the entry records.
  std::string earlier = bytes.substr(0, bytes.size() - 4 - 4 - j.entries.size() * kJournalEntrySize);
  earlier += le32(crc32Of(earlier.data(), earlier.size()));
  dir.write("UPG.JNL", earlier);
  std::map<std::string, std::string> before = dir.snapshot();
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out, "The upgrade journal UPG.JNL is damaged\n\aPatch failed.");
  EXPECT_EQ(r.status, 13);
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
}

}  // namespace

namespace {

// A resumed commit of the largest list, every entry done already, with the
// names on disk in another letter case and the patch data gone: each
// lookup would read the whole directory, which took minutes. The time
// itself is measured by bench/resume_bench; here the run must finish.
TEST(Journal, ResumedCommitOfTheLargestListFinishes) {
  SKIP_ON_WINDOWS("wine finds a name that differs in letter case by reading the whole Linux "
                  "directory, so 32767 such lookups take minutes; NTFS looks each up in its index");
  constexpr int kEntries = 32767;
  TempDir dir;
  Description d;
  Journal j;
  j.descriptionFileName = "UPG.PDF";
  for (int i = 0; i < kEntries; ++i) {
    char n[16];
    snprintf(n, sizeof n, "%05d", i);
    d.entries.push_back({std::string("F") + n + ".DAT", std::string("P") + n + ".PAT", "",
                         std::string("N") + n + ".NEW"});
    std::string contents = std::string("new contents of ") + n;
    dir.write(std::string("f") + n + ".dat", contents);
    j.entries.push_back({contents.size(), crc32cUpdate(0, contents.data(), contents.size())});
  }
  j.descriptionBytes = d.bytes();
  dir.write("UPG.JNL", encodeJournal(j));
  dir.write("UPG.EXE", "#!/bin/false\n");
  RunResult r = runUpgradeIn(dir);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out, frameFor(d) + "Completing an interrupted upgrade.\nDeleting patch files.\n"
                                 "\nEnjoy Demo v.1.01!\n\n" + closingRule());
  EXPECT_FALSE(dir.exists("UPG.JNL"));
  EXPECT_FALSE(dir.exists("UPG.EXE"));
  EXPECT_EQ(dir.snapshot().size(), static_cast<size_t>(kEntries));
}

}  // namespace
