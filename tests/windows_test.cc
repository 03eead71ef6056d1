// What only a Windows upgrade program does: a read-only target, and a
// target that another program holds open so that it cannot be replaced.
// These run when the program under test is a Windows one (under wine).
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "patchdata/format.h"
#include "tests/harness/harness.h"
#include "tests/harness/product.h"
#include "tests/harness/workspace.h"

namespace {

#define SKIP_UNLESS_WINDOWS() \
  if (!upgradeIsWindows()) GTEST_SKIP() << "needs a Windows program under test (UPKIT_TEST_UPGRADE)"

constexpr mode_t kWriteBits = 0222;

mode_t modeOfPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The test helper built beside the Windows program (tests/windows/hold_file.cc).
std::string holdFileProgram() {
  std::string program = upgradeBin();
  return program.substr(0, program.rfind('/') + 1) + "hold_file.exe";
}

// A Windows program that holds a file of a directory open, letting others
// read it but not replace it, from its start until release().
class HeldFile {
 public:
  HeldFile(const TempDir& dir, const std::string& name) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      std::vector<std::string> command = upgradePrefix();
      command.push_back(holdFileProgram());
      command.push_back(name);
      std::vector<char*> argv;
      for (std::string& word : command) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    // The holder says "held" once the file is open, or ends without a word.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said.push_back(c);
    close(out[0]);
    held_ = said.rfind("held", 0) == 0;
  }
  ~HeldFile() { release(); }
  bool held() const { return held_; }
  void release() {
    if (input_ < 0) return;
    close(input_);
    input_ = -1;
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

}  // namespace

// Windows refuses to replace or delete a read-only file; the user expects
// the upgraded file to be read-only still. An output left read-only by an
// earlier run is replaced as well.
TEST(WindowsProgram, ReadOnlyTargetIsReplacedAndStaysReadOnly) {
  SKIP_UNLESS_WINDOWS();
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.install(dir);
  const ProductFile& locked = p.files[0];
  ASSERT_EQ(chmod(dir.at(locked.target).c_str(), 0444), 0);
  dir.write(p.files[1].output, "left over", 0444);
  EXPECT_TRUE(upgradeCompletes(dir, p, successTextUpToGreeting(p) + closingRule()));
  EXPECT_EQ(modeOfPath(dir.at(locked.target)) & kWriteBits, 0u) << locked.target;
  EXPECT_NE(modeOfPath(dir.at(p.files[1].target)) & kWriteBits, 0u) << p.files[1].target;
}

// A target held open by another program cannot be replaced: the run says
// so, keeps what a second run needs, and that run, once the file is free,
// finishes the upgrade from the journal.
TEST(WindowsProgram, ReplacementOfAHeldTargetFailsAndASecondRunFinishes) {
  SKIP_UNLESS_WINDOWS();
  if (access(holdFileProgram().c_str(), R_OK) != 0) {
    GTEST_SKIP() << "needs " << holdFileProgram() << " from the Windows build";
  }
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.install(dir);
  const ProductFile& stuck = p.files[1];
  HeldFile holder(dir, stuck.target);
  ASSERT_TRUE(holder.held());

  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.out, commitFailedText(p, "Could not replace " + stuck.target + " with " + stuck.output));
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(keptForANextRun(dir, p, stuck));

  holder.release();
  EXPECT_TRUE(upgradeCompletes(dir, p, resumedTextUpToGreeting(p) + closingRule()));
}

// The shipped program is one static executable: the DLLs it imports are
// Windows' own, present on every Windows machine.
TEST(WindowsProgram, ImportsNoDllBeyondWindowsOwn) {
  SKIP_UNLESS_WINDOWS();
  if (system("command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs x86_64-w64-mingw32-objdump (binutils-mingw-w64-x86-64)";
  }
  TempDir logs;
  RunResult r = runProgram("/bin/sh", logs.path(),
                           {.args = {"-c", "x86_64-w64-mingw32-objdump -p \"$0\"", upgradeBin()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // bcrypt.dll: the system's SHA-256, for the checksums.
  const std::set<std::string> windowsOwn = {"kernel32.dll", "msvcrt.dll", "advapi32.dll",
                                            "user32.dll", "ntdll.dll", "bcrypt.dll"};
  std::istringstream lines(r.out);
  int imports = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string dll = line.substr(at + strlen("DLL Name: "));
    for (char& c : dll) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(windowsOwn.count(dll) == 1) << dll;
    ++imports;
  }
  EXPECT_GT(imports, 0) << r.out;
}

// The whole way a publisher goes: mkupgrade makes the upgrade for Windows,
// and its BASE.EXE, run under wine in a copy of the old release, leaves the
// new release and the screen of a successful run, and BASE.EXE itself.
TEST(WindowsProgram, UpgradeMadeForWindowsAppliesItsOwnProgram) {
  SKIP_UNLESS_WINDOWS();
  if (shippedProgramFor("windows-x86_64").empty()) {
    GTEST_SKIP() << "this build makes no windows-x86_64 program (UPKIT_SHIP)";
  }
  Workspace ws;
  ws.putOld("GAME.EXE", randomBytes(40000, 5));
  ws.putNew("GAME.EXE", randomBytes(40000, 5) + "patched");
  ws.putOld("LEVELS.DAT", randomBytes(9000, 6));
  ws.putNew("LEVELS.DAT", randomBytes(9000, 7));
  ws.putBoth("README.TXT", "same\n");
  BuildArgs a;
  a.extra = {"--target", "windows-x86_64", "-q"};
  RunResult built = ws.build(a);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.EXE"),
            readFileAt(shippedProgramFor("windows-x86_64")));

  TempDir installed;
  for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) installed.write(name, bytes);
  for (const auto& [name, bytes] : snapshotOf(ws.outDir())) installed.write(name, bytes);
  RunResult r = runUpgradeProgramIn(installed, installed.at("UPG102.EXE"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("\n" + std::string(79, '\xC4') + "\nPatch upgrade #102-101-102", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("GAME.EXE successfully patched.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nEnjoy Demo v.1.02!\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - closingRule().size()), closingRule());
  // Windows deletes no program's file while it runs: BASE.EXE stays.
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  expected["UPG102.EXE"] = readFileAt(shippedProgramFor("windows-x86_64"));
  expected["UPG102.SUM"] = readFileAt(ws.outDir() + "/UPG102.SUM");  // the checksums stay
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");
}

// The upgrade for Windows with contents that move: bytes inserted, blocks
// swapped, a file that shrinks and one that grows. mkupgrade gives each a
// delta body, and BASE.EXE under wine makes the new release byte for byte.
TEST(WindowsProgram, DeltaUpgradeMadeForWindowsApplies) {
  SKIP_UNLESS_WINDOWS();
  SKIP_UNLESS_DELTAS();
  if (shippedProgramFor("windows-x86_64").empty()) {
    GTEST_SKIP() << "this build makes no windows-x86_64 program (UPKIT_SHIP)";
  }
  std::string a = randomBytes(60000, 8), b = randomBytes(20000, 9);
  struct Change {
    const char* name;
    std::string oldData, newData;
  };
  const Change changes[] = {
      {"GAME.EXE", a, a.substr(0, 7) + "inserted" + a.substr(7, 30000) + a.substr(30100)},
      {"LEVELS.DAT", a, a.substr(40000) + a.substr(0, 40000)},
      {"SHRUNK.DAT", a, a.substr(5000, 25000)},
      {"GROWN.DAT", b, b + b + randomBytes(2000, 10) + b},
  };
  Workspace ws;
  for (const Change& c : changes) {
    ws.putOld(c.name, c.oldData);
    ws.putNew(c.name, c.newData);
  }
  BuildArgs args;
  args.extra = {"--target", "windows-x86_64"};
  RunResult built = ws.build(args);
  ASSERT_EQ(built.status, 0) << built.err;
  for (const Change& c : changes) {
    std::string patch = readFileAt(ws.outDir() + "/" + std::string(c.name, strcspn(c.name, ".")) +
                                   ".PAT");
    EXPECT_EQ(patch.substr(0, sizeof kDeltaMagic), std::string(kDeltaMagic, sizeof kDeltaMagic))
        << c.name << "\n" << built.out;
    EXPECT_LT(patch.size(), c.newData.size() / 4) << c.name;
  }

  TempDir installed;
  for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) installed.write(name, bytes);
  for (const auto& [name, bytes] : snapshotOf(ws.outDir())) installed.write(name, bytes);
  RunResult r = runUpgradeProgramIn(installed, installed.at("UPG102.EXE"));
  EXPECT_EQ(r.status, 0) << r.out;
  for (const Change& c : changes) {
    EXPECT_NE(r.out.find(std::string(c.name) + " successfully patched.\n"), std::string::npos)
        << r.out;
  }
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  expected["UPG102.EXE"] = readFileAt(shippedProgramFor("windows-x86_64"));
  expected["UPG102.SUM"] = readFileAt(ws.outDir() + "/UPG102.SUM");
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");
  EXPECT_EQ(installed.snapshot().size(), expected.size());
}

// A Windows program built without zstd's source has no delta decoder: a
// delta body fails the patching phase as a patch data file it cannot
// apply, and no target is changed.
TEST(WindowsProgram, DeltaBodyIsRefusedAndNothingChangesWithoutTheDecoder) {
  SKIP_UNLESS_WINDOWS();
  if (upgradeAppliesDeltas()) GTEST_SKIP() << "this program applies delta bodies (DeltaBody.*)";
  TempDir dir;
  Product p = smallProductWithoutBugList();
  p.install(dir);
  const ProductFile& f = p.files[0];
  // The delta magic and layout in the header pass the header check; the
  // body is never read.
  std::string patch = readFileAt(dir.at(f.patch));
  std::string delta = patchHeader(static_cast<int32_t>(f.oldData.size()),
                                  static_cast<int32_t>(f.newData.size()), kDeltaLayout,
                                  std::string(kDeltaMagic, sizeof kDeltaMagic)) +
                      patch.substr(kPatchHeaderSize);
  dir.write(f.patch, delta);
  std::map<std::string, std::string> before = dir.snapshot();
  RunResult r = runUpgradeIn(dir);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(f.patch + " is not a valid patch file\n"), std::string::npos) << r.out;
  EXPECT_TRUE(sameFiles(dir.snapshot(), before));
}
