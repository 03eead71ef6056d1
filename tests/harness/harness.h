// Runs the real programs on real files in temporary directories, and
// builds description and patch data files byte by byte for the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The upgrade program under test: $UPKIT_TEST_UPGRADE when set (a shipped
// build, or one for another machine), else the one this build made.
std::string upgradeBin();
std::string mkupgradeBin();
// The upgrade program mkupgrade puts into an upgrade when no --program is
// given, whatever program is under test.
std::string defaultShippedProgram();
// The upgrade program this build made, whatever program is under test.
std::string builtUpgradeBin();
// The shipped (static) program this build made for a system such as
// "linux-arm64"; empty when the build makes none for it.
std::string shippedProgramFor(const std::string& system);
// The words of $UPKIT_TEST_PREFIX (split at blanks), which go before the
// upgrade program on every command line that runs it: an emulator such as
// qemu-aarch64-static. The first word is resolved through $PATH.
std::vector<std::string> upgradePrefix();
// The prefix, then the program: the command line that runs it.
std::vector<std::string> upgradeCommand();
// The same, quoted for /bin/sh.
std::string upgradeShellCommand();
// True when the program runs under a prefix, so that its system calls are
// not its own (ptrace and strace see the emulator's).
bool upgradeIsEmulated();

// For a test that cannot work under a prefix; says why in the skip.
#define SKIP_WHEN_EMULATED(why)                                              \
  if (upgradeIsEmulated()) GTEST_SKIP() << "under " << upgradeShellCommand() \
                                        << ": " << (why)

// True when the program under test is a Windows program (it begins with
// "MZ"), run through a prefix such as wine. Its line ends are CR LF, and it
// writes code page 437 bytes to a pipe as they are, whatever the locale.
bool upgradeIsWindows();

// Reasons for the skips of a Windows program.
constexpr char kNoOtherUser[] =
    "runs the program as another user, and wine runs only as the owner of its prefix";
constexpr char kNoLocale[] =
    "a Windows program's character set is its console's, not the locale's";
constexpr char kNoConsole[] =
    "a pseudo-terminal is no Windows console: wine puts a console of its own between";

// True when the program under test applies delta bodies: it carries the
// delta decoder's mark, as mkupgrade reads it. A Windows program built
// without zstd's source does not.
bool upgradeAppliesDeltas();
#define SKIP_UNLESS_DELTAS()                                                        \
  if (!upgradeAppliesDeltas()) GTEST_SKIP() << "the program under test applies no " \
                                               "delta body (built without zstd's "  \
                                               "source, see cmake/zstd_decoder.cmake)"

// For a test of something that Windows does not have or does otherwise.
#define SKIP_ON_WINDOWS(why) \
  if (upgradeIsWindows()) GTEST_SKIP() << "a Windows program: " << (why)

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Every regular file of the directory (not below it), name to contents.
  std::map<std::string, std::string> snapshot() const;

 private:
  std::string path_;
};

struct RunOptions {
  std::vector<std::string> args;
  std::string input;               // standard input (a pipe), closed after it
  bool utf8 = false;               // LC_ALL=C.UTF-8 instead of LC_ALL=C
  std::string locale;              // LC_ALL=this instead of both, when set
  std::vector<std::string> env;    // further NAME=VALUE settings; they replace inherited ones
  int64_t fileSizeLimit = -1;      // RLIMIT_FSIZE (SIGXFSZ left at its default)
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (needs root)
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;       // supplementary groups, with uid/gid (needs root)
  double timeoutSeconds = 60;
  std::vector<int> ignoredSignals; // started with these signals ignored (as nohup does)
  double killAfterSeconds = -1;    // SIGKILL this long after the start, if still running
  long failedSyscall = -1;         // this system call fails with EIO in the program and its
                                   // threads (a Linux program on this machine's system calls)
};

// From now on every call of the system call `nr` by this process, the
// threads it starts and the programs it runs fails with `error`, without
// being made (a seccomp filter). False where that cannot be set up.
bool failSyscallFromNowOn(long nr, int error);

// In a child about to exec: sets the dispositions that RunOptions asks for.
void applySignalOptions(const RunOptions& opt);
// In a child: runs args[0] with these arguments and this environment; ends
// the child with status 127 when it cannot.
[[noreturn]] void execCommand(std::vector<std::string> args, std::vector<std::string> env);

struct RunResult {
  // Standard output, exact bytes. From runUpgradeIn with a Windows program,
  // the bytes the Linux program prints for the same screen: each CR LF
  // becomes LF (a line end without its CR fails the test), and under a
  // UTF-8 locale code page 437 bytes become UTF-8; standard error likewise.
  // rawOut holds the bytes as written.
  std::string out;
  std::string err;    // standard error
  int status = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;     // the signal that ended it, or 0
  bool timedOut = false;
  std::string rawOut;  // last, so that {out, err, status} still builds a result
};

RunResult runProgram(const std::string& program, const std::string& dir, const RunOptions& opt);
// As runProgram, with command[0] the program and the rest its first arguments.
RunResult runCommand(const std::vector<std::string>& command, const std::string& dir,
                     const RunOptions& opt);
// Runs upgradeCommand() in the directory.
RunResult runUpgradeIn(const TempDir& dir, const RunOptions& opt = RunOptions());
// The same with another copy of the program under test (the BASE.EXE of an
// upgrade made for its system), through the same prefix.
RunResult runUpgradeProgramIn(const TempDir& dir, const std::string& program,
                              const RunOptions& opt = RunOptions());

// --- Fixture builders -------------------------------------------------------

// A text field of `width` bytes: the text, then NULs (cut to the width).
std::string field(const std::string& text, size_t width);
std::string le16(uint16_t v);
std::string le32(uint32_t v);

struct EntryNames {
  std::string target, patch, reserved, output;
};

struct Description {
  std::string tag = "u1";          // empty for the untagged layout
  int32_t requiredSpace = -1;
  std::string product = "Demo";
  std::string patchNumber = "7";
  std::string oldVersion = "100";
  std::string newVersion = "101";
  std::vector<EntryNames> entries;
  std::optional<int> entryCount;   // the stored count; unset: entries.size()
  std::string bytes() const;
};

// The 256 fingerprint bytes of an old file.
std::string fingerprintOf(const std::string& old);
std::string patchHeader(int32_t oldSize, int32_t newSize, uint16_t mode,
                        const std::string& magic = std::string("QVZ\0", 4));
// A whole patch data file in XOR mode from old to new (new at least as long).
std::string xorPatch(const std::string& oldData, const std::string& newData);
// A whole change-record patch: one record per differing byte, a closing
// record at oldSize, then the tail.
std::string recordPatch(const std::string& oldData, const std::string& newData);
// A whole delta patch from old to new, from mkupgrade's own encoder.
std::string deltaPatch(const std::string& oldData, const std::string& newData);
// The tail bytes of new beyond old, stored XORed with 0xFE.
std::string tailOf(const std::string& oldData, const std::string& newData);

// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, uint32_t seed);

// The screen frame the upgrade prints for a description (C locale).
std::string frameFor(const Description& d, const std::string& programFile = "UPG.EXE");
std::string closingRule();
// The hint a help request ("?") or a missing target prints, for the default
// description's product and version unless others are given.
std::string usageHint(const std::string& programFile = "UPG.EXE",
                      const std::string& product = "Demo", const std::string& version = "1.00");

// The unprivileged user "nobody", for runs as another user (needs root).
// False when the system has no such user.
bool nobodyUser(uid_t* uid, gid_t* gid);

// --- Directories of files, for releases and upgrades ------------------------

// Makes a directory (and no parents); throws when it cannot.
void makeDirectory(const std::string& path);
// Writes a whole file at a path, replacing it.
void writeFileAt(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string readFileAt(const std::string& path);
// Reads a descriptor (a forked child's pipe) to its end, then closes it.
std::string readToEndAndClose(int fd);
// Every regular file of a directory (not below it), name to contents.
std::map<std::string, std::string> snapshotOf(const std::string& dir);
// Every name in a directory, of any kind, sorted; empty when it is missing.
std::vector<std::string> namesIn(const std::string& dir);
// A file of `size` bytes that holds no data blocks (reads as zeros).
void makeSparseFile(const std::string& path, int64_t size);

// A case's description as a GoogleTest name: letters and digits kept, every
// other byte '_'.
std::string testNameOf(const std::string& description);
