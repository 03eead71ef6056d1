// mkupgrade seen from outside: what it refuses (with nothing written), the
// names and fields it writes, and what `inspect` says about good and
// damaged files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "journal/journal.h"
#include "tests/harness/workspace.h"

namespace {

// Nothing of the upgrade exists after a refusal: no output directory (or
// the empty one given), and no temporary directory beside it.
void expectNothingWritten(const Workspace& ws, bool outGiven = false) {
  // Callers that pass true have put KEEP.ME into the output directory first. Comparing the whole
  // listing catches an added file as well as a removed one.
  if (outGiven) {
    EXPECT_EQ(namesIn(ws.outDir()), std::vector<std::string>{"KEEP.ME"});
  } else {
    EXPECT_FALSE(ws.root.exists("out"));
  }
  // The temporary directory is made beside the output directory, which for these callers is the
  // workspace root, so a listing of the root is enough to find one. A test that plants names with
  // .mkupgrade itself cannot use this helper.
  for (const std::string& n : namesIn(ws.root.path())) {
    EXPECT_EQ(n.find(".mkupgrade"), std::string::npos) << n;
  }
}

// One case of the table. The name does double duty: it becomes the test's name, and the test body
// compares it to pick out one row, so a reworded name can change what is checked.
struct Refusal {
  const char* name;
  // Gets a workspace that already holds a buildable change, and the default arguments to alter. It
  // returns void, which the ASSERT macros in some rows need; such a failure leaves the setup
  // function but not the test that called it.
  std::function<void(const Workspace&, BuildArgs*)> setup;
  const char* message;  // a part of what standard error must say
};

// Both contents are 3 bytes long, so the pair counts as changed without shrinking, and a refusal
// can be put down to the name or to another fault that the caller planted.
void changedPair(const Workspace& ws, const std::string& name) {
  ws.putOld(name, "old");
  ws.putNew(name, "new");
}

// One row per refusal; a table of cases, so it stays whole.
std::vector<Refusal> refusals() {
  return {
      {"file only in old", [](const Workspace& ws, BuildArgs*) { ws.putOld("GONE.TXT", "x"); },
       "GONE.TXT is only in the old release"},
      {"file only in new", [](const Workspace& ws, BuildArgs*) { ws.putNew("NEW.TXT", "x"); },
       "NEW.TXT is only in the new release"},
      {"renamed by case",
       [](const Workspace& ws, BuildArgs*) {
         // File names are matched by exact case, so this pair is two unmatched files and not one
         // changed file. The row looks for the message about the old side.
         ws.putOld("TOOL.EXE", "x");
         ws.putNew("tool.exe", "y");
       },
       "TOOL.EXE is only in the old release"},
      {"new file shorter under --classic",
       [](const Workspace& ws, BuildArgs* a) {
         // The new file has 5 bytes against 6. It is --classic that makes this a refusal: without
         // it a delta body can describe a file that shrinks.
         ws.putOld("A.TXT", "longer");
         ws.putNew("A.TXT", "short");
         a->extra.push_back("--classic");
       },
       "A.TXT is shorter in the new release"},
      {"file of 2 GiB",
       [](const Workspace& ws, BuildArgs*) {
         // The new size is 2147483648, one more than a signed 32-bit number holds, so this is the
         // smallest size refused. The files are sparse and take next to no disk space; the int64_t
         // matters because 1 << 31 does not fit an int.
         makeSparseFile(ws.oldDir() + "/BIG.DAT", 1 << 20);
         makeSparseFile(ws.newDir() + "/BIG.DAT", int64_t{1} << 31);
       },
       "BIG.DAT is 2 GiB or larger"},
      {"long name", [](const Workspace& ws, BuildArgs*) { changedPair(ws, "longname.text"); },
       "longname.text is not a DOS 8.3 name"},
      {"bad character", [](const Workspace& ws, BuildArgs*) { changedPair(ws, "A+B.TXT"); },
       "A+B.TXT is not a DOS 8.3 name"},
      {"device name", [](const Workspace& ws, BuildArgs*) { changedPair(ws, "CON.TXT"); },
       "CON.TXT is not a DOS 8.3 name"},
      {"names differing in case",
       [](const Workspace& ws, BuildArgs*) {
         // Each file is the same in both releases, so the refusal comes from the two names alone
         // and not from a change. The test needs a file system that tells the two names apart.
         ws.putBoth("A.TXT", "1");
         ws.putBoth("a.txt", "2");
       },
       "differ only in letter case"},
      {"subdirectory differs",
       [](const Workspace& ws, BuildArgs*) {
         // SUB exists on both sides and the difference lies one level down, in X. The message
         // names the directory, not the file inside it.
         makeDirectory(ws.oldDir() + "/SUB");
         makeDirectory(ws.newDir() + "/SUB");
         writeFileAt(ws.oldDir() + "/SUB/X", "1");
         writeFileAt(ws.newDir() + "/SUB/X", "2");
       },
       "SUB is a directory that differs"},
      {"link differs",
       [](const Workspace& ws, BuildArgs*) {
         // Neither target exists in the release, so the links can be told apart by their text
         // alone, not by what they lead to.
         ASSERT_EQ(symlink("a", (ws.oldDir() + "/L").c_str()), 0);
         ASSERT_EQ(symlink("b", (ws.newDir() + "/L").c_str()), 0);
       },
       "L is a symbolic link that differs"},
      {"file becomes a link",
       [](const Workspace& ws, BuildArgs*) {
         ws.putOld("L.TXT", "x");
         ASSERT_EQ(symlink("x", (ws.newDir() + "/L.TXT").c_str()), 0);
       },
       "L.TXT is a file in the old release and a symbolic link in the new"},
      {"special file",
       [](const Workspace& ws, BuildArgs*) {
         // Opening a FIFO to read blocks until a writer comes, so the file has to be judged by its
         // type before anything tries to read it.
         ASSERT_EQ(mkfifo((ws.oldDir() + "/P").c_str(), 0644), 0);
         ws.putNew("P", "x");
       },
       "P is a special file in the old release"},
      {"pdf in a release", [](const Workspace& ws, BuildArgs*) { ws.putBoth("MANUAL.PDF", "x"); },
       "holds MANUAL.PDF"},
      {"lower-case pdf", [](const Workspace& ws, BuildArgs*) { ws.putBoth("guide.pdf", "x"); },
       "holds guide.pdf"},
      {"program name taken", [](const Workspace& ws, BuildArgs*) { ws.putBoth("upg102.exe", "x"); },
       "UPG102.EXE is a file of a release"},
      {"journal name taken", [](const Workspace& ws, BuildArgs*) { ws.putBoth("UPG102.JNL", "x"); },
       "UPG102.JNL is a file of a release"},
      {"bug list name taken",
       [](const Workspace& ws, BuildArgs* a) {
         // The .DOC name is claimed when there is a bug list to write, so this row needs
         // --bug-list for the clash, unlike the rows for the program and the journal.
         ws.putBoth("UPG102.DOC", "x");
         ws.root.write("bugs.txt", "fixed\n");
         a->extra = {"--bug-list", "bugs.txt"};
       },
       "UPG102.DOC is a file of a release"},
      {"product name of 80 characters",
       [](const Workspace&, BuildArgs* a) { a->product = std::string(80, 'x'); },
       "product name has 80 code page 437 characters; at most 79"},
      {"product name of 80 accented characters",
       [](const Workspace&, BuildArgs* a) {
         // In UTF-8 these 80 characters take 160 bytes, yet the message says 80: the limit counts
         // characters after conversion to code page 437, not bytes of the argument.
         a->product.clear();
         for (int i = 0; i < 80; ++i) a->product += "é";
         a->utf8 = true;
       },
       "product name has 80 code page 437 characters"},
      {"character code page 437 lacks",
       [](const Workspace&, BuildArgs* a) {
         // The position counts characters from 1: "Price 5" takes 1 to 7, so the euro sign is
         // character 8. Code page 437 has no such sign.
         a->product = "Price 5€";
         a->utf8 = true;
       },
       "character 8 (U+20AC) has no code page 437 form"},
      {"accent in the C locale",
       [](const Workspace&, BuildArgs* a) { a->product = "Café"; },
       "character 4 is not text in the locale's character set"},
      {"control character", [](const Workspace&, BuildArgs* a) { a->product = "A\x1b[2J"; },
       "character 2 is a control character"},
      {"bug list character code page 437 lacks",
       [](const Workspace& ws, BuildArgs* a) {
         ws.root.write("bugs.txt", "fine\nfine too\nnot fine: ★\n");
         a->extra = {"--bug-list", "bugs.txt"};
         a->utf8 = true;
       },
       "line 3, column 11: U+2605 has no code page 437 form"},
      {"bug list missing",
       [](const Workspace&, BuildArgs* a) { a->extra = {"--bug-list", "nothere.txt"}; },
       "bug-fix list nothere.txt is not a readable file"},
      {"version of 4 characters", [](const Workspace&, BuildArgs* a) { a->from = "1.01"; },
       "--from version \"1.01\" is not 3 characters"},
      {"version of 2 characters", [](const Workspace&, BuildArgs* a) { a->to = "12"; },
       "--to version \"12\" is not 3 characters"},
      {"patch number of 4", [](const Workspace&, BuildArgs* a) { a->patch = "1024"; },
       "patch number \"1024\" must have 1 to 3 characters"},
      {"base name too long",
       [](const Workspace&, BuildArgs* a) { a->extra = {"--name", "TOOLONGNAME"}; },
       "\"TOOLONGNAME\" is not the first part of a DOS 8.3 name"},
      {"output inside a release",
       [](const Workspace&, BuildArgs* a) { a->out = "old/OUT"; }, "lies inside the release"},
      {"output parent missing",
       [](const Workspace&, BuildArgs* a) { a->out = "nowhere/out"; },
       "parent nowhere is not a directory"},
      {"release missing",
       [](const Workspace& ws, BuildArgs*) {
         // The test body has already put GAME.EXE into the new release, and rmdir takes only an
         // empty directory, so the file has to go first.
         unlink((ws.newDir() + "/GAME.EXE").c_str());
         ASSERT_EQ(rmdir(ws.newDir().c_str()), 0);
       },
       "the new release new is not a directory"},
      {"program missing",
       [](const Workspace&, BuildArgs* a) { a->extra = {"--program", "/nonexistent/upgrade"}; },
       "the upgrade program /nonexistent/upgrade is not a file"},
  };
}

// Holds no state of its own; it ties the rows of the table to the test body below.
class Refuses : public ::testing::TestWithParam<Refusal> {};

// GoogleTest finds this overload by the argument's type, so it must stay in the namespace of
// Refusal. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

TEST_P(Refuses, WithAClearMessageAndNothingWritten) {
  Workspace ws;
  // This pair builds without trouble by itself, so what a row adds is the cause of its refusal.
  // The new file is 12 bytes against 11, which keeps it acceptable under --classic too.
  ws.putOld("GAME.EXE", "old program");
  ws.putNew("GAME.EXE", "new program!");
  BuildArgs args;
  GetParam().setup(ws, &args);
  RunResult r = ws.build(args);
  // Status 1 means that the input was refused; errors of usage end with 2, as the command line
  // test below shows.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // The helper looks at the entries of the workspace root and does not descend into old, where
  // this row's output would go. The row is found by its name, so the text here must match the
  // table.
  if (std::string(GetParam().name) != "output inside a release") expectNothingWritten(ws);
}

// ValuesIn copies the rows, so the vector that refusals() returns need not outlive this statement.
INSTANTIATE_TEST_SUITE_P(Cases, Refuses, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           // GoogleTest takes only letters, digits and underscores in a test's
                           // name, and the rows' names have spaces. The converted names must also
                           // differ from one another, so two rows must not be told apart by
                           // punctuation alone.
                           return testNameOf(info.param.name);
                         });

TEST(MkupgradeRefuses, AnOutputDirectoryThatIsNotEmpty) {
  Workspace ws;
  changedPair(ws, "A.TXT");
  makeDirectory(ws.outDir());
  writeFileAt(ws.outDir() + "/KEEP.ME", "mine");
  RunResult r = ws.build();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the output directory out is not empty"), std::string::npos) << r.err;
  expectNothingWritten(ws, true);
  // The listing proved that the name is still there; this proves that the file was not rewritten.
  EXPECT_EQ(readFileAt(ws.outDir() + "/KEEP.ME"), "mine");
}

// One message per problem, so that a publisher fixes them all in one go.
TEST(MkupgradeRefuses, EveryProblemAtOnce) {
  // No changed pair is added here: each of the three files is a problem by itself, and the loop
  // below looks for each message without regard to their order.
  Workspace ws;
  ws.putOld("GONE.TXT", "x");
  ws.putNew("NEW.TXT", "x");
  ws.putBoth("MANUAL.PDF", "x");
  RunResult r = ws.build();
  EXPECT_EQ(r.status, 1);
  for (const char* m : {"GONE.TXT is only in the old", "NEW.TXT is only in the new",
                        "holds MANUAL.PDF"}) {
    EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
  }
  expectNothingWritten(ws);
}

// Problems of every stage at once: the command line's texts, the output
// directory, the releases' listings, the names of files that change, and
// the upgrade's own names. A shrinking file used to be reported alone.
TEST(MkupgradeRefuses, EveryStageInOneRound) {
  Workspace ws;
  ws.putOld("SHRINK.DAT", "longer");
  ws.putNew("SHRINK.DAT", "short");
  // Each name breaks the 8.3 form in its own way: spaces and length, a character not allowed, a
  // device name, 11 characters before the dot, and 4 after it.
  for (const char* name : {"one long name.txt", "a+b.txt", "CON.TXT", "TOOLONGNAME.X", "x.abcd"}) {
    ws.putOld(name, "old");
    ws.putNew(name, "new");
  }
  // Unchanged files are not named in the upgrade, so the rule on DOS names must pass this one
  // over; the check that its name is absent from the messages depends on that.
  ws.putBoth("same long name.txt", "unchanged: needs no DOS name");
  ws.putBoth("UPG102.EXE", "a release file under the program's name");
  makeDirectory(ws.outDir());
  writeFileAt(ws.outDir() + "/KEEP.ME", "mine");
  BuildArgs a;
  a.from = "1001";
  a.extra = {"--classic"};  // where a file that shrinks is refused
  RunResult r = ws.build(a);
  EXPECT_EQ(r.status, 1);
  for (const char* m : {"--from version \"1001\" is not 3 characters", "out is not empty",
                        "SHRINK.DAT is shorter", "one long name.txt is not a DOS 8.3 name",
                        "a+b.txt is not a DOS", "CON.TXT is not a DOS", "TOOLONGNAME.X is not a DOS",
                        "x.abcd is not a DOS", "UPG102.EXE is a file of a release"}) {
    EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("same long name.txt"), std::string::npos) << r.err;
  expectNothingWritten(ws, true);
}

// A killed build leaves its temporary directory, named for its maker; the
// next build removes those whose maker has ended, and says so. One whose
// maker still runs, one of another machine and one of another form stay.
TEST(MkupgradeBuild, RemovesTheLeftoversOfAKilledBuild) {
  Workspace ws;
  changedPair(ws, "A.TXT");
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child stays as a zombie that still holds its process id, and
  // the id would look alive to the build.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its id now names no process
  // The array starts as zeros and gethostname is given one byte less than its size, so the name
  // ends in a NUL even if it was cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The name is made of the maker's process id, its host and a suffix. Each of the next three
  // departs from it in one respect: a process id that is in use (this test's own), a host where
  // the dead id proves nothing, and a form with neither id nor host.
  const std::string dead = ".mkupgrade-" + std::to_string(child) + "@" + host + "-aB3xYz";
  const std::string alive = ".mkupgrade-" + std::to_string(getpid()) + "@" + host + "-aB3xYz";
  const std::string elsewhere = ".mkupgrade-" + std::to_string(child) + "@other.host-aB3xYz";
  const std::string oldForm = ".mkupgrade-aB3xYz";
  for (const std::string& d : {dead, alive, elsewhere, oldForm}) {
    makeDirectory(ws.root.at(d));
    // A file inside means that the removal has to deal with a directory that is not empty, and its
    // text later shows that the surviving directories kept their contents.
    writeFileAt(ws.root.at(d) + "/GAME.PAT", "half written");
  }
  RunResult r = ws.build();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = namesIn(ws.root.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), dead), 0);
  EXPECT_NE(r.err.find("removed ./" + dead + ", left by mkupgrade process " +
                       std::to_string(child) + ", which has ended"),
            std::string::npos)
      << r.err;
  for (const std::string& d : {alive, elsewhere, oldForm}) {
    EXPECT_EQ(readFileAt(ws.root.at(d) + "/GAME.PAT"), "half written") << d;
  }
}

// A --to below --from is allowed, with a word.
TEST(MkupgradeBuild, WarnsOfAVersionGoingBack) {
  Workspace ws;
  changedPair(ws, "A.TXT");
  BuildArgs a;
  a.from = "102";
  a.to = "101";
  RunResult r = ws.build(a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --to 101 is lower than --from 102"), std::string::npos) << r.err;
  // The same releases with the versions in rising order must build without a word, which shows
  // that the warning depends on the order. The second build needs its own directory because out is
  // now filled and would be refused.
  a.from = "101";
  a.to = "102";
  a.out = "out2";
  r = ws.build(a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// More entries than the signed 16-bit count holds.
TEST(MkupgradeRefuses, MoreThan32767ChangedFiles) {
  Workspace ws;
  char name[16];
  // The count is one past the limit. The names run from F00000 to F32767, all valid DOS names, and
  // each file grows from 0 bytes to 1, so the number of files is the one thing to refuse.
  for (int i = 0; i < 32768; ++i) {
    snprintf(name, sizeof name, "F%05d", i);
    ws.putOld(name, "");
    ws.putNew(name, "x");
  }
  RunResult r = ws.build();
  EXPECT_EQ(r.status, 1);
  // With so many files the error text could be very long, so a failure prints at most its first
  // 2000 characters.
  EXPECT_NE(r.err.find("32768 files differ; an upgrade holds at most 32767"), std::string::npos)
      << r.err.substr(0, 2000);
  expectNothingWritten(ws);
}

TEST(MkupgradeCommandLine, UsageErrorsHelpAndVersion) {
  TempDir dir;
  RunOptions o;
  // A command line that cannot be understood ends with status 2, as do an unknown command and no
  // command at all. That keeps it apart from the status 1 of a build that was refused.
  o.args = {"build", "--old", "a"};
  RunResult r = runProgram(mkupgradeBin(), dir.path(), o);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("build needs --new"), std::string::npos) << r.err;
  o.args = {"frobnicate"};
  EXPECT_EQ(runProgram(mkupgradeBin(), dir.path(), o).status, 2);
  o.args = {};
  EXPECT_EQ(runProgram(mkupgradeBin(), dir.path(), o).status, 2);
  for (const char* help : {"--help", "-h"}) {
    o.args = {help};
    r = runProgram(mkupgradeBin(), dir.path(), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: mkupgrade build --old DIR --new DIR {--out DIR | --zip FILE}"),
              std::string::npos);
  }
  o.args = {"--version"};
  r = runProgram(mkupgradeBin(), dir.path(), o);
  EXPECT_EQ(r.status, 0);
  // The macro is joined to the literals on either side by the compiler, so it must expand to a
  // string literal.
  EXPECT_EQ(r.out, "mkupgrade (upkit) " UPKIT_VERSION "\n");  // the same version as upgrade's
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

// What a build writes: the fields of the description, the names chosen
// around those of the releases, the program copied as BASE.EXE, and things
// that are the same in both releases left alone.
TEST(MkupgradeBuild, WritesTheDescriptionAndFreeNames) {
  Workspace ws;
  // The new file is 5004 bytes long, just over one 4096-byte block; the expected space below
  // counts two blocks for it.
  ws.putOld("GAME.EXE", randomBytes(5000, 1));
  ws.putNew("GAME.EXE", randomBytes(5000, 1) + "more");
  ws.putOld("GAME.COM", "a");
  ws.putNew("GAME.COM", "b");
  // These two take the names that a changed GAME file would otherwise get for its patch and its
  // output. GAME.COM and GAME.EXE also share a base name, so they have to be kept apart from each
  // other as well.
  ws.putBoth("GAME.PAT", "a release file that happens to have this name");
  ws.putBoth("GAME.NEW", "another");
  ws.putBoth("long file name.txt", "same in both: left alone");
  makeDirectory(ws.oldDir() + "/data");
  makeDirectory(ws.newDir() + "/data");
  writeFileAt(ws.oldDir() + "/data/x", "same");
  writeFileAt(ws.newDir() + "/data/x", "same");
  // A link with the same target in both releases is accepted and gets no entry, in contrast to the
  // refusal of a link that differs.
  ASSERT_EQ(symlink("GAME.EXE", (ws.oldDir() + "/LINK").c_str()), 0);
  ASSERT_EQ(symlink("GAME.EXE", (ws.newDir() + "/LINK").c_str()), 0);
  BuildArgs a;
  // 79 characters is the longest product name accepted; the table of refusals has the case of 80.
  a.product = std::string(79, 'P');
  a.patch = "7";
  a.extra = {"--name", "fix7", "-q"};
  RunResult r = ws.build(a);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // GAME.PAT and GAME.NEW are release files, so the next free names serve.
  EXPECT_EQ(namesIn(ws.outDir()),
            (std::vector<std::string>{"GAME.P00", "GAME.P01", "fix7.EXE", "fix7.PDF", "fix7.SUM"}));
  Description d;
  // GAME.COM has 1 byte and takes one block, GAME.EXE has 5004 bytes and takes two, and the
  // journal takes one: 16384 bytes in all.
  d.requiredSpace = 4096 + 8192 + 4096;  // each new file and the journal take whole blocks
  d.product = std::string(79, 'P');
  d.patchNumber = "7";
  d.oldVersion = "101";
  d.newVersion = "102";
  // The entries come in order of name, so GAME.COM gets number 00 and GAME.EXE 01. Patch and
  // output carry the same number, and the third field stays empty.
  d.entries = {{"GAME.COM", "GAME.P00", "", "GAME.N00"}, {"GAME.EXE", "GAME.P01", "", "GAME.N01"}};
  // The comparison covers the whole file, so a field not set above has to match the default of
  // Description too.
  EXPECT_EQ(readFileAt(ws.outDir() + "/fix7.PDF"), d.bytes());
  EXPECT_EQ(readFileAt(ws.outDir() + "/fix7.EXE"), readFileAt(defaultShippedProgram()));
  struct stat st;
  ASSERT_EQ(stat((ws.outDir() + "/fix7.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A Ctrl-Z in the bug-fix list ends what the upgrade shows: said, not refused.
TEST(MkupgradeBuild, WarnsOfACtrlZInTheBugList) {
  Workspace ws;
  changedPair(ws, "A.TXT");
  ws.root.write("bugs.txt", "one\ntwo \x1a three\n");
  BuildArgs a;
  a.extra = {"--bug-list", "bugs.txt"};
  RunResult r = ws.build(a);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("warning: the bug-fix list bugs.txt holds a Ctrl-Z on line 2"),
            std::string::npos)
      << r.err;
  // Line ends become CR LF, but the Ctrl-Z and the text after it are kept: the build warns and
  // does not cut the list.
  EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.DOC"), "one\r\ntwo \x1a three\r\n");
}

TEST(MkupgradeInspect, ShowsTheFieldsOfGoodFiles) {
  Workspace ws;
  std::string old = randomBytes(100000, 3);
  std::string next = old;
  // Two changed bytes far apart make two change records; the four bytes added at the end below
  // make the tail.
  next[10] ^= 1;
  next[50000] ^= 1;
  ws.putOld("GAME.EXE", old);
  ws.putNew("GAME.EXE", next + "tail");
  ASSERT_EQ(ws.build().status, 0);
  RunOptions o;
  o.args = {"inspect", "out/UPG102.PDF", "out/GAME.PAT"};
  RunResult r = runProgram(mkupgradeBin(), ws.root.path(), o);
  EXPECT_EQ(r.status, 0) << r.out;
  // The offsets and sizes fit together: the body at 270 has 6 bytes, the closing record at 276 has
  // 4 and the tail at 280 has 4, which ends the patch at 284. The space is 25 blocks for 100004
  // bytes and one for the journal, 26 times 4096 or 106496.
  for (const char* line :
       {"out/UPG102.PDF: description file, 151 bytes\n  tagged layout\n",
        "       2  requiredSpace  106496 bytes", "       6  productName    \"Demo\"",
        "      89  oldVersion     \"101\" (shown as 1.01)", "      97  entryCount     1",
        "target \"GAME.EXE\", patch \"GAME.PAT\", reserved \"\", output \"GAME.NEW\"",
        "the upgrade program: loads it", "out/GAME.PAT: patch data file, 284 bytes",
        "       4  oldSize        100000", "       8  newSize        100004",
        "      12  mode           1 (change records)",
        "step 389: 129 from the file, 127 past its end",
        "     270  body           change records, 2 applied (positions 10 to 50000), 6 bytes",
        "     276  closing        record naming position 100000 (at or past oldSize)",
        "     280  tail           4 bytes"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// A file of an upgrade that is no patch data is named for what it is, not
// reported as damaged patch data.
TEST(MkupgradeInspect, NamesFilesThatAreNotPatchData) {
  TempDir dir;
  dir.write("UPG102.DOC", "Fixed the dragon.\r\nFixed the moat.\r\n\x1a");
  dir.write("UPG102.EXE", "#!/bin/false\n");
  // The literal holds NULs, so its length must be given; without the 8 the string would end after
  // three bytes. With the random bytes it makes the 208 that inspect reports.
  dir.write("SETUP.EXE", std::string("MZ\x90\0\3\0\0\0", 8) + randomBytes(200, 1));
  dir.write("OLD.EXE", randomBytes(300, 2));
  dir.write("README", "plain words\n");
  // What the contents show goes before the extension: UPG102.EXE is called a script for its first
  // two characters, while OLD.EXE has no such mark and is judged by its name.
  struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"UPG102.DOC", "UPG102.DOC: a bug-fix list (a .DOC name and text), 37 bytes\n"},
      {"UPG102.EXE", "UPG102.EXE: a script (it begins with #!), 13 bytes\n"},
      {"SETUP.EXE", "SETUP.EXE: a DOS or Windows program (it begins with MZ), 208 bytes\n"},
      {"OLD.EXE", "OLD.EXE: a program (an .EXE name), 300 bytes\n"},
      {"README", "README: a text file, 12 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunOptions o;
    o.args = {"inspect", c.file};
    RunResult r = runProgram(mkupgradeBin(), dir.path(), o);
    EXPECT_EQ(r.status, 0);
    // The output is compared whole, so a further line, such as a report of damage, would fail the
    // case.
    EXPECT_EQ(r.out, std::string(c.says) +
                         "  not patch data: patch data begins with \"QVZ\" or \"QVD\" and a NUL\n");
  }
}

TEST(MkupgradeInspect, SaysWhereADamagedFileGoesWrong) {
  TempDir dir;
  // The old text has 6 bytes and the new one 8: one byte changes, at position 2, and "gh" is the
  // tail. The records begin at offset 270, so a cut at 271 leaves one byte of the first.
  std::string good = recordPatch("abcdef", "abXdefgh");
  dir.write("CUT.PAT", good.substr(0, 271));  // inside the first change record
  dir.write("MAGIC.PAT", "QVZ!" + good.substr(4));
  // The two bytes after the header and fingerprint are one complete change record, from 270 to
  // 271. The file then ends where a closing record is due, so the damage is reported at 272 and as
  // record 2.
  dir.write("NOCLOSE.PAT", patchHeader(6, 6, 1) + fingerprintOf("abcdef") + "\x03X");
  dir.write("SHORTTAIL.PAT", good.substr(0, good.size() - 1));
  Description d;
  // patchNumber begins at offset 86 and takes 3 bytes, so a file of 87 bytes holds just the first
  // of them.
  dir.write("CUT.PDF", d.bytes().substr(0, 87));
  // Set after CUT.PDF has been written, so the negative count is in NEG.PDF alone.
  d.entryCount = -1;
  dir.write("NEG.PDF", d.bytes());
  Description bad;
  // The layout of this file is sound; it is the name, which leads out of the directory, that the
  // upgrade program's own check turns down. inspect must pass that verdict on and end with status
  // 1.
  bad.entries = {{"../ESCAPE", "A.PAT", "", "A.NEW"}};
  dir.write("NAMES.PDF", bad.bytes());
  struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"CUT.PAT", "DAMAGED at offset 270: the file ends inside change record 1"},
      {"MAGIC.PAT", "DAMAGED at offset 0: the magic is not \"QVZ\" or \"QVD\" and a NUL"},
      {"NOCLOSE.PAT", "DAMAGED at offset 272: the file ends inside change record 2"},
      {"SHORTTAIL.PAT", "the file ends inside the tail (2 bytes needed, 1 present)"},
      {"CUT.PDF", "DAMAGED at offset 86: the file ends inside patchNumber (3 bytes needed, 1 "
                  "present)"},
      {"NEG.PDF", "DAMAGED at offset 97: entryCount is negative"},
      {"NAMES.PDF", "the upgrade program: Invalid file name ../ESCAPE in NAMES.PDF"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"inspect", c.file};
    RunResult r = runProgram(mkupgradeBin(), dir.path(), o);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.file << "\n" << r.out;
  }
}

// A journal shows its fields and the description it holds; a damaged one
// says what is wrong with it.
TEST(MkupgradeInspect, ShowsJournals) {
  TempDir dir;
  Description d;
  d.entries = {{"GAME.EXE", "GAME.PAT", "", "GAME.NEW"}};
  Journal j;
  j.descriptionFileName = "UPG7.PDF";
  j.descriptionBytes = d.bytes();
  j.entries = {{5000, 0xE3069283u}};
  std::string bytes = encodeJournal(j);
  dir.write("UPG7.JNL", bytes);
  // One bit is flipped after the good journal has been written, so the two files differ in nothing
  // else and the damage must be found from that bit.
  bytes[20] ^= 1;
  dir.write("BAD.JNL", bytes);
  RunOptions o;
  o.args = {"inspect", "UPG7.JNL"};
  RunResult r = runProgram(mkupgradeBin(), dir.path(), o);
  EXPECT_EQ(r.status, 0) << r.out;
  // None of the files named in the journal exists in this directory: inspect works from the
  // journal alone, including the description stored inside it.
  for (const char* line : {"UPG7.JNL: journal of an interrupted commit", "name           \"UPG7.PDF\"",
                           "the description it holds", "      97  entryCount     1",
                           "target \"GAME.EXE\"", "the upgrade program: loads it",
                           "entries        1",
                           "entry 1        new file of 5000 bytes, CRC-32C E3069283"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  o.args = {"inspect", "BAD.JNL"};
  r = runProgram(mkupgradeBin(), dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("DAMAGED: "), std::string::npos) << r.out;
}

// Runs mkupgrade in `dir` with standard error on a pseudo-terminal (and
// standard output on /dev/null); gives what the terminal received.
std::string stderrOnTerminal(const std::string& dir, const std::vector<std::string>& args,
                             int* status) {
  int master, slave;
  // This way out leaves the status as it was, so a caller has to look at the returned text too.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    // Puts the child into a session of its own, away from any terminal that the test run itself
    // was started from.
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    close(master);
    // The directory is changed in the child alone, so the test process keeps its own. This has to
    // come before execv, because the arguments hold relative paths.
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<std::string> all = {mkupgradeBin()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so that vector must be complete before this
    // loop and stay unchanged until execv. Taking each string by reference matters: pointers into
    // loop copies would dangle.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held the slave end open, the terminal would not report the end of the
  // program, and the loop below would sit out its timeout.
  close(slave);
  std::string seen;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    // The limit of 60 seconds applies to each wait for output, not to the whole run. When it
    // passes, the text received so far is kept.
    if (poll(&p, 1, 60000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has ended
    seen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int w = 0;
  waitpid(pid, &w, 0);
  *status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return seen;
}

// The progress line appears for a large release when standard error is a
// terminal, and is cleared at the end; -q and a pipe get none.
TEST(MkupgradeProgress, OnlyOnATerminal) {
  Workspace ws;
  // 40 MiB gives the build enough work for a progress line. One flipped bit makes the pair differ
  // while the files stay the same size.
  std::string big = randomBytes(40 << 20, 5);
  ws.putOld("BIG.DAT", big);
  big[12345] ^= 1;
  ws.putNew("BIG.DAT", big);
  std::vector<std::string> args = {"build", "--old", "old", "--new", "new", "--out", "out",
                                   "--product", "P", "--patch", "1", "--from", "100", "--to",
                                   "101"};
  // Starts as a value that no normal exit gives, so a helper that ends early cannot pass for
  // success.
  int status = -1;
  std::string tty = stderrOnTerminal(ws.root.path(), args, &status);
  EXPECT_EQ(status, 0) << tty;
  EXPECT_NE(tty.find("\rmkupgrade: 100% BIG.DAT"), std::string::npos) << tty;
  EXPECT_EQ(tty.substr(tty.size() - 1), "\r");  // the line is cleared at the end

  // Index 6 is the value after --out, so this depends on the order of the list above. Each run
  // needs a fresh directory, since a filled one is refused.
  args[6] = "out2";
  args.push_back("-q");
  EXPECT_EQ(stderrOnTerminal(ws.root.path(), args, &status), "");
  EXPECT_EQ(status, 0);

  // Here standard error is captured by the harness and not sent to a terminal, and there is no -q:
  // its emptiness shows that the progress line is left out for that reason.
  BuildArgs piped;
  piped.out = "out3";
  RunResult r = ws.build(piped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

// An empty --out of the user's own in a directory that the user cannot
// write to (a parent of another owner, like a mount point) still takes the
// upgrade, and nothing is left beside or inside it but the upgrade's files.
TEST(Mkupgrade, OutInADirectoryThatTakesNoNewEntries) {
  // Root is not held back by directory permissions, so the build has to run as another user, and
  // only root can start it as one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run mkupgrade as another user";
  uid_t kUser;
  gid_t group;
  if (!nobodyUser(&kUser, &group)) GTEST_SKIP() << "no user nobody";
  Workspace ws;
  ws.putOld("GAME.EXE", "old game");
  ws.putNew("GAME.EXE", "new game!");
  // The parent belongs to root with mode 0755, so the other user can pass through it but not add
  // an entry. The output directory inside is handed to that user, who can write there and nowhere
  // beside it.
  ASSERT_EQ(mkdir(ws.root.at("par").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ws.root.at("par/out").c_str(), 0755), 0);
  ASSERT_EQ(chown(ws.root.at("par/out").c_str(), kUser, group), 0);
  RunResult r = runProgram(mkupgradeBin(), ws.root.path(),
                           {.args = {"build", "-q", "--old", "old", "--new", "new", "--out",
                                     "par/out", "--product", "Demo", "--patch", "102", "--from",
                                     "101", "--to", "102"},
                            .uid = kUser,
                            .gid = group});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(namesIn(ws.root.at("par")), std::vector<std::string>{"out"});
  // The exact list proves both that the upgrade is complete and that no working file was left
  // inside the directory.
  EXPECT_EQ(namesIn(ws.root.at("par/out")),
            (std::vector<std::string>{"GAME.PAT", "UPG102.EXE", "UPG102.PDF", "UPG102.SUM"}));
}

}  // namespace

namespace {

// The required space that mkupgrade writes covers every block the run
// writes, the journal's too: on a file system with exactly that much free,
// the upgrade completes.
TEST(MkupgradeBuild, RequiredSpaceIsEnoughForTheWholeRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Workspace ws;
  std::string game = randomBytes(50000, 1);
  std::string data = randomBytes(9000, 2);
  ws.putOld("GAME.EXE", game);
  // The new files have 60000 and 9004 bytes. In blocks of 4096 that is 15 and 3, and with one
  // block for the journal the required space comes to 77824 bytes.
  ws.putNew("GAME.EXE", game.substr(0, 20000) + randomBytes(40000, 3));
  ws.putOld("DATA.DAT", data);
  ws.putNew("DATA.DAT", data + "more");
  ASSERT_EQ(ws.build().status, 0);
  TempDir installed;
  // A file system of its own makes the free space small and steady, untouched by what other
  // programs write meanwhile.
  ASSERT_EQ(mount("tmpfs", installed.path().c_str(), "tmpfs", 0, "size=16m"), 0);
  // The destructor runs on every way out of the test, a failed ASSERT included. Being declared
  // after `installed`, it also runs before that directory is cleaned up, so the mount is gone by
  // then; MNT_DETACH lets it go even while something still uses it.
  struct Unmount {
    const TempDir& dir;
    ~Unmount() { umount2(dir.path().c_str(), MNT_DETACH); }
  } unmount{installed};
  for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) installed.write(name, bytes);
  // Every file of the upgrade gets mode 0755, which the program among them needs in order to run.
  // All files must be in place before the free space is measured.
  for (const auto& [name, bytes] : snapshotOf(ws.outDir())) installed.write(name, bytes, 0755);
  // requiredSpace, the description's int32 at offset 2 of the tagged layout.
  std::string description = installed.read("UPG102.PDF");
  int64_t required = 0;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte comes first. For 77824 the bytes are 00 30 01 00, which give 0x30 << 8 =
    // 12288 plus 1 << 16 = 65536. The cast to unsigned char keeps a byte of 0x80 or more from
    // being read as negative.
    required |= static_cast<int64_t>(static_cast<unsigned char>(description[2 + i])) << (8 * i);
  }
  struct statvfs v;
  ASSERT_EQ(statvfs(installed.path().c_str(), &v), 0);
  int64_t free = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  // The filler's size is the difference of the two, converted to an unsigned type; a negative
  // difference would turn into a huge length.
  ASSERT_GT(free, required);
  installed.write("FILLER", std::string(static_cast<size_t>(free - required), 'f'));
  ASSERT_EQ(statvfs(installed.path().c_str(), &v), 0);
  // Confirms that the filler left exactly the required space. Both amounts are whole blocks, so
  // the difference can be used up without a remainder.
  ASSERT_EQ(static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize), required);

  RunResult r = runUpgradeIn(installed);
  EXPECT_EQ(r.status, 0) << r.out;
  // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of raw bytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(installed.read("GAME.EXE") == readFileAt(ws.newDir() + "/GAME.EXE"));
  EXPECT_TRUE(installed.read("DATA.DAT") == readFileAt(ws.newDir() + "/DATA.DAT"));
}

}  // namespace
