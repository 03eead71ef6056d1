// The description loader seen from outside: which message a damaged or
// unusual description file gives, in which order the checks run, and what
// the names derived from the file's name are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "tests/harness/harness.h"

namespace {

const char kFailed[] = "\aPatch failed.";

Description withEntries(std::vector<EntryNames> entries) {
  Description d;
  d.entries = std::move(entries);
  return d;
}

// Runs the loader on one description file and returns what it printed.
std::string loadMessage(const std::string& pdfBytes, const std::string& name = "UPG.PDF") {
  TempDir dir;
  dir.write(name, pdfBytes);
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.status, 13) << r.out;
  return r.out;
}

struct LoadCase {
  const char* what;
  std::string bytes;
  std::string message;
};

TEST(Loader, DamagedFilesGiveTheirMessage) {
  Description ok = withEntries({{"A.EXE", "A.PAT", "", "A.NEW"}});
  std::string full = ok.bytes();
  Description negative;
  negative.entryCount = -1;
  Description tooMany = withEntries({{"A.EXE", "A.PAT", "", "A.NEW"}});
  tooMany.entryCount = 2;
  Description untagged = ok;
  untagged.tag = "";
  const std::string readErr = "Error reading UPG.PDF\n";
  std::vector<LoadCase> cases = {
      {"empty file", "", readErr},
      {"one byte", "u", readErr},
      {"tag and space only", full.substr(0, 6), readErr},
      {"cut inside the product name", full.substr(0, 50), readErr},
      {"cut inside the patch number", full.substr(0, 87), readErr},
      {"cut inside the entry count", full.substr(0, 98), readErr},
      {"cut inside the first entry", full.substr(0, 99 + 51), readErr},
      {"untagged, cut inside the entry count", untagged.bytes().substr(0, 92), readErr},
      {"more entries announced than held", tooMany.bytes(), readErr},
      {"negative entry count", negative.bytes(), "Not enough memory to allocate file list\n"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(loadMessage(c.bytes), c.message + kFailed);
  }
}

TEST(Loader, SearchFindsOnlyOrdinaryFilesEndingInPdf) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> lay;
  };
  std::string pdf = Description().bytes();
  std::vector<Case> cases = {
      {"nothing", [](const TempDir&) {}},
      {"a directory", [](const TempDir& d) { mkdir(d.at("UPG.PDF").c_str(), 0755); }},
      {"a hidden file", [&](const TempDir& d) { d.write(".UPG.PDF", pdf); }},
      {"no name before the dot", [&](const TempDir& d) { d.write(".pdf", pdf); }},
      {"another extension", [&](const TempDir& d) { d.write("UPG.PDFX", pdf); }},
      {"a dangling link", [](const TempDir& d) { symlink("nowhere", d.at("UPG.PDF").c_str()); }},
      {"a FIFO", [](const TempDir& d) { mkfifo(d.at("UPG.PDF").c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Windows has no FIFOs; wine lists a Linux one as a file that does not open.
    if (upgradeIsWindows() && std::string(c.what) == "a FIFO") continue;
    TempDir dir;
    c.lay(dir);
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, std::string("Could not find a .PDF file\n") + kFailed);
    EXPECT_EQ(r.status, 13);
  }
}

TEST(Loader, NameMatchesInAnyCaseAndThroughALink) {
  for (const char* name : {"upg.pdf", "Upg.PdF", "LINK.PDF"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    Description d;
    if (std::string(name) == "LINK.PDF") {
      dir.write("real.bin", d.bytes());
      symlink("real.bin", dir.at(name).c_str());
    } else {
      dir.write(name, d.bytes());
    }
    RunResult r = runUpgradeIn(dir, {.args = {"?"}});
    std::string program = std::string(name).substr(0, std::string(name).find('.')) + ".EXE";
    EXPECT_EQ(r.out, usageHint(program));
  }
}

TEST(Loader, SecondDescriptionFileIsNoticedAfterTheFirstIsRead) {
  TempDir dir;
  dir.write("A.PDF", Description().bytes());
  dir.write("b.pdf", "garbage");
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out, std::string("There is more than one .PDF file in this directory\n") + kFailed);

  TempDir bad;
  bad.write("A.PDF", "x");  // read first: names sort by byte, upper case first
  bad.write("b.pdf", Description().bytes());
  EXPECT_EQ(runUpgradeIn(bad).out, std::string("Error reading A.PDF\n") + kFailed);
}

TEST(Loader, UnreadableDescriptionFile) {
  SKIP_ON_WINDOWS(kNoOtherUser);
  TempDir dir;
  dir.write("UPG.PDF", Description().bytes(), 0000);
  RunOptions opt;
  if (geteuid() == 0) {  // root reads anything: run as nobody
    if (!nobodyUser(&opt.uid, &opt.gid)) GTEST_SKIP() << "no user nobody";
    chmod(dir.path().c_str(), 0777);
  }
  RunResult r = runUpgradeIn(dir, opt);
  EXPECT_EQ(r.out, std::string("Can't open UPG.PDF for input\n") + kFailed);
  EXPECT_EQ(r.status, 13);
}

TEST(Loader, LayoutIsChosenByTheFirstTwoBytes) {
  struct Case {
    std::string product;  // as stored at offset 0 in the untagged layout
    bool tagged;
  };
  // In each untagged case the product name starts with the two bytes.
  std::vector<Case> cases = {{"A1 Game", false}, {"ax Game", false}, {"\x7B" "1 Game", false},
                             {"`1 Game", false}, {"a/ Game", false}, {"z: Game", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    Description d;
    d.tag = "";
    d.product = c.product;
    TempDir dir;
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir, {.args = {"?"}});
    EXPECT_NE(r.out.find("you installed " + c.product + " v.1.00"), std::string::npos) << r.out;
  }
  // Tagged files, whatever tag: "a0" and "z9" are the bounds.
  for (const char* tag : {"a0", "z9", "q5"}) {
    Description d;
    d.tag = tag;
    TempDir dir;
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir, {.args = {"?"}});
    EXPECT_NE(r.out.find("you installed Demo v.1.00"), std::string::npos) << tag;
  }
  // An untagged file whose product name begins with a letter and a digit is
  // read as tagged: its "space" is the next four bytes, here -1 by design.
  Description trick;
  trick.tag = "";
  trick.product = std::string("b2\xFF\xFF\xFF\xFF") + "Name";
  TempDir dir;
  dir.write("UPG.PDF", trick.bytes());
  RunResult r = runUpgradeIn(dir, {.args = {"?"}});
  // Now the product name field starts at offset 6, so every later field
  // shifts: the file is 6 bytes short of the entry count.
  EXPECT_EQ(r.out, std::string("Error reading UPG.PDF\n") + kFailed);
}

TEST(Loader, FieldsWithoutNulKeepTheirWholeWidth) {
  Description d;
  d.product = std::string(80, 'P');
  d.patchNumber = "123";
  d.oldVersion = "1234";  // no NUL: a four-character version
  TempDir dir;
  dir.write("UPG.PDF", d.bytes());
  RunResult r = runUpgradeIn(dir);
  EXPECT_NE(r.out.find("Patch upgrade #123-1234-101 (v.1.02)"), std::string::npos) << r.out;
  // A title of 97 characters gets no blanks before it.
  EXPECT_NE(r.out.find("\n" + std::string(80, 'P') + " v.1.23 to v.1.01\n"), std::string::npos);
}

TEST(Loader, VersionLabelStopsAtANul) {
  Description d;
  d.oldVersion = "1";
  d.newVersion = std::string("2\0" "3", 3);
  TempDir dir;
  dir.write("UPG.PDF", d.bytes());
  RunResult r = runUpgradeIn(dir);
  EXPECT_NE(r.out.find("Demo v.1. to v.2.\n"), std::string::npos) << r.out;
}

TEST(Loader, UnsafeNamesAreRefusedBeforeConflicts) {
  struct Case {
    const char* what;
    std::vector<EntryNames> entries;
    std::string message;
  };
  std::vector<Case> cases = {
      {"slash in a target", {{"../GAME.EXE", "G.PAT", "", "G.NEW"}},
       "Invalid file name ../GAME.EXE in UPG.PDF\n"},
      {"backslash in a patch name", {{"G.EXE", "SUB\\G.PAT", "", "G.NEW"}},
       "Invalid file name SUB\\G.PAT in UPG.PDF\n"},
      {"dot as output", {{"G.EXE", "G.PAT", "", "."}}, "Invalid file name . in UPG.PDF\n"},
      {"dot-dot as target", {{"..", "G.PAT", "", "G.NEW"}}, "Invalid file name .. in UPG.PDF\n"},
      {"invalid in a later entry wins over an earlier conflict",
       {{"UPG.EXE", "G.PAT", "", "G.NEW"}, {"H.EXE", "/etc/pwd", "", "H.NEW"}},
       "Invalid file name /etc/pwd in UPG.PDF\n"},
      {"a reserved name is not checked", {{"G.EXE", "G.PAT", "../x", "G.NEW"}, {"A", "B", "", "/"}},
       "Invalid file name / in UPG.PDF\n"},
      {"target named like the program", {{"upg.exe", "G.PAT", "", "G.NEW"}},
       "Conflicting file name upg.exe in UPG.PDF\n"},
      {"target named like the description", {{"UPG.PDF", "G.PAT", "", "G.NEW"}},
       "Conflicting file name UPG.PDF in UPG.PDF\n"},
      {"output equal to its target", {{"G.EXE", "G.PAT", "", "g.exe"}},
       "Conflicting file name g.exe in UPG.PDF\n"},
      {"patch named like the bug-fix list", {{"G.EXE", "upg.doc", "", "G.NEW"}},
       "Conflicting file name upg.doc in UPG.PDF\n"},
      {"output named like the bug-fix list", {{"G.EXE", "G.PAT", "", "UPG.DOC"}},
       "Conflicting file name UPG.DOC in UPG.PDF\n"},
      {"patch shared by two entries",
       {{"G.EXE", "G.PAT", "", "G.NEW"}, {"H.EXE", "g.pat", "", "H.NEW"}},
       "Conflicting file name g.pat in UPG.PDF\n"},
      {"same target twice", {{"G.EXE", "G.PAT", "", "G.NEW"}, {"G.EXE", "H.PAT", "", "H.NEW"}},
       "Conflicting file name G.EXE in UPG.PDF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("UPG.PDF", withEntries(c.entries).bytes());
    dir.write("UPG.DOC", "list\r\n");
    auto before = dir.snapshot();
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, c.message + kFailed);
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(Loader, TargetMayShareTheBugListName) {
  // Only patch data and output names would overwrite or delete the list.
  TempDir dir;
  dir.write("UPG.PDF", withEntries({{"UPG.DOC", "G.PAT", "", "G.NEW"}}).bytes());
  RunResult r = runUpgradeIn(dir, {.args = {"?"}});
  EXPECT_EQ(r.out.rfind("\nPlease make sure", 0), 0u) << r.out;
}

TEST(Loader, NameChecksComeBeforeTheSecondDescriptionFile) {
  TempDir dir;
  dir.write("A.PDF", withEntries({{"A.EXE", "G.PAT", "", "G.NEW"}}).bytes());
  dir.write("B.PDF", "x");
  EXPECT_EQ(runUpgradeIn(dir).out, std::string("Conflicting file name A.EXE in A.PDF\n") + kFailed);
}

// A tmpfs of a few blocks, so that the free-space test can both pass and
// fail; mounting needs root.
class SmallFileSystem {
 public:
  // One at a time across the test processes: the roots of fresh tmpfs
  // mounts have the same inode number, and wine shows every Linux file
  // system as one volume, so the Windows program's directory lock (named
  // after the volume and the file index) would take two such tests'
  // directories for one and refuse the second run.
  SmallFileSystem() : turn_(open(kTurnFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (turn_ >= 0) flock(turn_, LOCK_EX);
    if (geteuid() != 0) return;
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    if (turn_ >= 0) close(turn_);
  }
  bool mounted() const { return mounted_; }
  const TempDir& dir() const { return dir_; }
  int64_t freeBytes() const {
    struct statvfs v;
    statvfs(dir_.path().c_str(), &v);
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  }

 private:
  static constexpr const char* kTurnFile = "/tmp/upkit-tests-small-file-system.lock";
  int turn_;
  TempDir dir_;
  bool mounted_ = false;
};

TEST(Loader, FreeSpaceTest) {
  SmallFileSystem fs;
  if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Description d;
  fs.dir().write("UPG.PDF", d.bytes());
  const int64_t free = fs.freeBytes();  // rewriting the file keeps its blocks
  struct Case {
    int64_t required;
    bool passes;
  };
  std::vector<Case> cases = {{free, true}, {free + 1, false}, {-1, true},
                             {-2, true},   {INT32_MIN, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required);
    d.requiredSpace = static_cast<int32_t>(c.required);
    fs.dir().write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(fs.dir(), {.args = {"?"}});
    if (c.passes) {
      EXPECT_EQ(r.out.rfind("\nPlease make sure", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "You need at least " + std::to_string(c.required) +
                           " bytes free disk space to apply this patch.\n" + kFailed);
    }
  }
  // The space test comes before the rest of the file is read.
  d.requiredSpace = static_cast<int32_t>(free + 1);
  fs.dir().write("UPG.PDF", d.bytes().substr(0, 87));
  EXPECT_EQ(runUpgradeIn(fs.dir()).out,
            "You need at least " + std::to_string(free + 1) +
                " bytes free disk space to apply this patch.\n" + kFailed);
}

// The outputs a failed run left (after a full disk, say) are replaced by the
// next run, so the space they hold counts as free. A file that has another
// link, a symbolic link and a file under no output name free nothing.
TEST(Loader, SpaceHeldUnderOutputNamesCountsAsFree) {
  SmallFileSystem fs;
  if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const TempDir& dir = fs.dir();
  Description d = withEntries({{"A.EXE", "A.PAT", "", "A.NEW"},
                               {"B.EXE", "B.PAT", "", "B.NEW"},
                               {"C.EXE", "C.PAT", "", "C.NEW"},
                               {"D.EXE", "D.PAT", "", "D.NEW"}});
  dir.write("A.NEW", std::string(64 * 1024, 'a'));
  dir.write("B.NEW", std::string(32 * 1024, 'b'));
  dir.write("C.NEW", std::string(16 * 1024, 'c'));
  ASSERT_EQ(link(dir.at("C.NEW").c_str(), dir.at("KEEP.BIN").c_str()), 0);
  dir.write("X.BIN", std::string(16 * 1024, 'x'));
  // wine shows a Linux symbolic link as the file it points to; a Windows
  // link is a reparse point, which the program counts as nothing.
  if (!upgradeIsWindows()) {
    ASSERT_EQ(symlink("X.BIN", dir.at("D.NEW").c_str()), 0);
  }
  auto blocks = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(stat(dir.at(name).c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  const int64_t held = blocks("A.NEW") + blocks("B.NEW");
  ASSERT_GT(held, 0);
  dir.write("UPG.PDF", d.bytes());
  const int64_t free = fs.freeBytes();
  for (int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    d.requiredSpace = static_cast<int32_t>(free + held + extra);
    dir.write("UPG.PDF", d.bytes());
    RunResult r = runUpgradeIn(dir, {.args = {"?"}});
    if (extra == 0) {
      EXPECT_EQ(r.out.rfind("\nPlease make sure", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "You need at least " + std::to_string(free + held + 1) +
                           " bytes free disk space to apply this patch.\n" + kFailed);
    }
  }
  EXPECT_TRUE(dir.exists("A.NEW") && dir.exists("B.NEW"));  // the load deletes nothing
}

}  // namespace

namespace {

// The longest list the format holds: a conflict in its last name is found,
// and a list without one loads (and fails only at the presence check).
TEST(Loader, LongestListIsCheckedWhole) {
  std::vector<EntryNames> entries;
  char t[16], p[16], o[16];
  for (int i = 0; i < 32767; ++i) {
    snprintf(t, sizeof t, "T%05d.X", i);
    snprintf(p, sizeof p, "P%05d.X", i);
    snprintf(o, sizeof o, "O%05d.X", i);
    entries.push_back({t, p, "", o});
  }
  TempDir ok;
  ok.write("UPG.PDF", withEntries(entries).bytes());
  RunResult r = runUpgradeIn(ok);
  EXPECT_EQ(r.status, 13);
  EXPECT_EQ(r.out.rfind("\nPlease make sure", 0), 0u) << r.out.substr(0, 200);

  entries.back().output = "t00000.x";
  TempDir conflict;
  conflict.write("UPG.PDF", withEntries(entries).bytes());
  EXPECT_EQ(runUpgradeIn(conflict).out,
            std::string("Conflicting file name t00000.x in UPG.PDF\n") + kFailed);
}

}  // namespace
