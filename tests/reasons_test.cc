// Why a failure happened: beside the unchanged texts on standard output,
// one line "upgrade: NAME: reason" on standard error gives the system's
// reason for a failed open, write, flush, rename or delete, names the file
// that the presence check misses, and names every .PDF file when there are
// several.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/harness/product.h"
#include "tests/harness/trace.h"

namespace {

// The first change of a full run whose log line starts with `call` and
// contains `part`.
std::string changeWith(const TraceResult& full, const std::string& call, const std::string& part) {
  for (const std::string& line : full.log) {
    if (line.rfind(call, 0) == 0 && line.find(part) != std::string::npos) return line;
  }
  return "";
}

TEST(Reasons, SystemReasonBesideTheFailureText) {
  SKIP_UNLESS_TRACEABLE();
  if (!tracerCanFailCalls()) GTEST_SKIP() << "the tracer cannot fail calls here";
  Product p = smallProductWithoutBugList();
  TempDir probe;
  p.install(probe);
  TraceResult full = runUpgradeTraced(probe, TraceOptions());
  ASSERT_EQ(full.run.status, 0) << full.run.out;
  struct Case {
    std::string call;  // as the tracer logs it; the first such call fails
    int number;
    int error;
    std::string text;  // what standard output shows
    std::string err;   // all of standard error
  };
  const std::string created = changeWith(full, "open", " GAME.NEW");
  const std::string written = changeWith(full, "write", " GAME.NEW");
  const std::string renamed = changeWith(full, "rename", "GAME.NEW -> GAME.EXE");
  const std::string pdfGone = changeWith(full, "unlink", " UPG.PDF");
  const std::string journal = changeWith(full, "open", " UPG.JNT");
  ASSERT_FALSE(created.empty() || written.empty() || renamed.empty() || pdfGone.empty() ||
               journal.empty());
  const Case cases[] = {
      {created, 1, EACCES, "Could not open GAME.NEW for output\n",
       "upgrade: GAME.NEW: Permission denied\n"},
      {written, 1, ENOSPC, "Disk full writing GAME.NEW\n",
       "upgrade: GAME.NEW: No space left on device\n"},
      {"fsync GAME.NEW", 1, EIO, "Disk full writing GAME.NEW\n",
       "upgrade: GAME.NEW: Input/output error\n"},
      {journal, 1, EROFS, "Could not write the upgrade journal UPG.JNL\n",
       "upgrade: UPG.JNL: Read-only file system\n"},
      {renamed, 1, EPERM, "Could not replace GAME.EXE with GAME.NEW\n",
       "upgrade: GAME.EXE: Operation not permitted\n"},
      {pdfGone, 1, EPERM, "Enjoy", "upgrade: UPG.PDF: Operation not permitted\n"},
      {"fsync .", 2, EIO, "Could not flush the directory's changes to the disk\n",
       "upgrade: .: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir dir;
    p.install(dir);
    TraceOptions opt;
    opt.failCall = c.call;
    opt.failNumber = c.number;
    opt.failErrno = c.error;
    TraceResult t = runUpgradeTraced(dir, opt);
    EXPECT_TRUE(t.failed);
    EXPECT_NE(t.run.out.find(c.text), std::string::npos) << t.run.out;
    EXPECT_EQ(t.run.out.find("upgrade:"), std::string::npos) << t.run.out;
    EXPECT_EQ(t.run.err, c.err);
  }
}

// An output longer than 64 MiB is flushed to the disk on the way, by a
// thread of the program's own; a flush there that fails is the failed flush
// of the output: the same texts, and nothing changed.
TEST(Reasons, FailedFlushOnTheWay) {
  SKIP_ON_WINDOWS("the flushes on the way are Linux's");
  Product p = smallProductWithoutBugList();
  std::string old = randomBytes(66u << 20, 11);
  std::string changed = old;
  for (size_t at : {size_t{1000}, size_t{40} << 20, old.size() - 1}) changed[at] ^= 0x5A;
  p.files = {{"BIG.DAT", "BIG.PAT", "BIG.NEW", old, changed, 0644, true}};
  TempDir dir;
  p.install(dir);
  auto before = dir.snapshot();
  RunOptions opt;
  opt.failedSyscall = SYS_fdatasync;
  RunResult r = runUpgradeIn(dir, opt);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Disk full writing BIG.NEW\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "upgrade: BIG.NEW: Input/output error\n");
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
  // The same upgrade where the flushes work completes.
  TempDir good;
  p.install(good);
  EXPECT_TRUE(upgradeCompletes(good, p));
}

TEST(Reasons, MissingTargetAndSeveralDescriptionsAreNamed) {
  Product p = smallProduct();
  {
    TempDir dir;
    p.install(dir);
    ASSERT_EQ(unlink(dir.at("DATA.DAT").c_str()), 0);
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "\a\nPatch failed.\n");
    if (upgradeIsWindows()) {  // the system's own wording
      EXPECT_EQ(r.err.rfind("upgrade: DATA.DAT: ", 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), strlen("upgrade: DATA.DAT: \n")) << r.err;
    } else {
      EXPECT_EQ(r.err, "upgrade: DATA.DAT: No such file or directory\n");
    }
  }
  {
    TempDir dir;
    p.install(dir);
    dir.write("OTHER.pdf", p.describe().bytes());
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.out, "There is more than one .PDF file in this directory\n\aPatch failed.");
    EXPECT_EQ(r.err,
              "upgrade: OTHER.pdf: one of 2 .PDF files in this directory\n"
              "upgrade: UPG.PDF: one of 2 .PDF files in this directory\n");
  }
  {
    // A patch data file that simply ends early has no system reason.
    TempDir dir;
    p.install(dir);
    std::string cut = readFileAt(dir.at("HELP.PAT"));
    dir.write("HELP.PAT", cut.substr(0, cut.size() - 1));
    RunResult r = runUpgradeIn(dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Unexpected EOF in HELP.PAT\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Permission denied, as a user who may not write the directory meets it.
TEST(Reasons, ReadOnlyDirectory) {
  SKIP_ON_WINDOWS(kNoOtherUser);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  RunOptions opt;
  if (!nobodyUser(&opt.uid, &opt.gid)) GTEST_SKIP() << "no user nobody";
  Product p = smallProduct();
  TempDir dir;
  p.install(dir);
  for (const auto& [name, bytes] : dir.snapshot()) {
    ASSERT_EQ(chown(dir.at(name).c_str(), opt.uid, opt.gid), 0);
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  RunResult r = runUpgradeIn(dir, opt);
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Could not open GAME.NEW for output\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "upgrade: GAME.NEW: Permission denied\n");
}

}  // namespace
