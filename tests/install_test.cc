// Installing and packaging, seen from outside: what `cmake --install` puts
// where and with which modes, that the installed mkupgrade ships the
// installed upgrade program and makes a working upgrade, the Debian package
// (its contents, fields and lintian's verdict, installed and removed when
// root), and that the manual pages and the completion name every option
// that the programs' --help names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/harness/workspace.h"

namespace {

constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;
constexpr char kHostTarget[] = UPKIT_HOST_TARGET;
// Serialises the dpkg part between test runs on one machine: one run's
// removal must not pull the package from under another's checks.
constexpr char kDpkgTestLock[] = "/tmp/upkit-package-test.lock";
constexpr int kDpkgLockedStatus = 2;
constexpr int kDpkgLockRetries = 120;  // half-second waits for another dpkg

std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

RunResult tool(const std::string& program, std::vector<std::string> args,
               const std::string& dir = "/", std::vector<std::string> env = {}) {
  RunOptions opt;
  opt.args = std::move(args);
  opt.env = std::move(env);
  opt.timeoutSeconds = 300;
  std::string path = program.find('/') == std::string::npos ? which(program) : program;
  if (path.empty()) throw std::runtime_error(program + " is not installed");
  return runProgram(path, dir, opt);
}

// Every file and link below root, by path relative to it, with its
// permission bits.
void walk(const std::string& root, const std::string& rel, std::map<std::string, mode_t>* out) {
  DIR* d = opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, r, out);
    } else {
      (*out)[r] = st.st_mode & 07777;
    }
  }
  closedir(d);
}

std::map<std::string, mode_t> treeOf(const std::string& root) {
  std::map<std::string, mode_t> files;
  walk(root, "", &files);
  return files;
}

// The files an installation under a prefix holds, relative to the prefix.
std::map<std::string, mode_t> expectedTree() {
  return {{"bin/mkupgrade", kProgramMode},
          {std::string("lib/upkit/") + kHostTarget + "/upgrade", kProgramMode},
          {"share/man/man1/upgrade.1.gz", kDataMode},
          {"share/man/man1/mkupgrade.1.gz", kDataMode},
          {"share/bash-completion/completions/mkupgrade", kDataMode},
          {"share/lintian/overrides/upkit", kDataMode},
          {"share/doc/upkit/README.md", kDataMode},
          {"share/doc/upkit/copyright", kDataMode},
          {"share/doc/upkit/changelog.gz", kDataMode}};
}

// The tree matches the expected one; shipped programs for further targets
// (lib/upkit/<target>/...) may stand beside the host's, executable.
::testing::AssertionResult isInstallTree(const std::map<std::string, mode_t>& tree) {
  std::map<std::string, mode_t> expected = expectedTree();
  std::ostringstream why;
  for (const auto& [path, mode] : expected) {
    auto it = tree.find(path);
    if (it == tree.end()) {
      why << path << " is missing; ";
    } else if (it->second != mode) {
      why << path << " has mode " << std::oct << it->second << ", not " << mode << std::dec
          << "; ";
    }
  }
  for (const auto& [path, mode] : tree) {
    if (expected.count(path) != 0) continue;
    if (path.rfind("lib/upkit/", 0) == 0 && mode == kProgramMode) continue;
    why << path << " should not be there; ";
  }
  if (why.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why.str();
}

// Installs the build into a fresh DESTDIR under `prefix`; the root of
// the installed tree is destdir + prefix.
RunResult install(const TempDir& destdir, const std::string& prefix) {
  return tool(CMAKE_COMMAND, {"--install", UPKIT_BINARY_DIR, "--prefix", prefix},
              destdir.path(), {"DESTDIR=" + destdir.path()});
}

void makeRelease(const Workspace& ws) {
  ws.putOld("GAME.EXE", randomBytes(5000, 1), 0755);
  ws.putNew("GAME.EXE", randomBytes(5000, 1) + "more code", 0755);
  ws.putOld("LEVELS.DAT", std::string(3000, 'a'));
  ws.putNew("LEVELS.DAT", std::string(1500, 'a') + "B" + std::string(1499, 'a'));
  ws.putBoth("README.TXT", "same in both\n");
}

TEST(Install, PutsEachFileUnderThePrefixWithItsMode) {
  TempDir dest;
  RunResult r = install(dest, "/usr");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(isInstallTree(treeOf(dest.path() + "/usr")));
  EXPECT_EQ(namesIn(dest.path()), std::vector<std::string>{"usr"});

  // man finds and renders the installed pages without a warning.
  for (const char* page : {"upgrade.1.gz", "mkupgrade.1.gz"}) {
    RunResult m = tool("man", {"--warnings", "-l", dest.path() + "/usr/share/man/man1/" + page},
                       "/", {"MANWIDTH=80"});
    EXPECT_EQ(m.status, 0) << page << m.err;
    EXPECT_EQ(m.err, "") << page;
    EXPECT_NE(m.out.find("EXIT STATUS"), std::string::npos) << page << m.out;
    EXPECT_NE(m.out.find(UPKIT_VERSION), std::string::npos) << page;
  }
}

// An installed mkupgrade under another prefix ships the installed upgrade
// program by default, and the upgrade it makes turns the old release into
// the new one; with --target it ships each other installed program.
TEST(Install, InstalledMkupgradeShipsTheInstalledProgram) {
  TempDir dest;
  const std::string prefix = "/opt/upkit-test";
  ASSERT_EQ(install(dest, prefix).status, 0);
  std::string root = dest.path() + prefix;
  Workspace ws;
  makeRelease(ws);
  BuildArgs args;
  args.mkupgrade = root + "/bin/mkupgrade";
  RunResult b = ws.build(args);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.EXE"),
            readFileAt(root + "/lib/upkit/" + kHostTarget + "/upgrade"));
  TempDir installed;
  RunResult a = ws.apply(installed);
  EXPECT_EQ(a.status, 0) << a.out;
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  expected["UPG102.SUM"] = readFileAt(ws.outDir() + "/UPG102.SUM");  // the checksums stay
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");

  for (const std::string& target : namesIn(root + "/lib/upkit")) {
    SCOPED_TRACE(target);
    Workspace other;
    makeRelease(other);
    BuildArgs withTarget = args;
    withTarget.extra = {"--target", target};
    RunResult t = other.build(withTarget);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(readFileAt(other.outDir() + "/UPG102.EXE"),
              readFileAt(root + "/lib/upkit/" + target + "/upgrade"));
  }
}

// The options a text names: words that begin with "-" or "--" after a
// blank, a bracket, a bar, a quote or "=". Roff writes a dash as "\-".
std::set<std::string> optionsIn(std::string text) {
  for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  const std::string before = " \t\n[|('\"{=";
  std::set<std::string> options;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && before.find(text[i - 1]) == std::string::npos)) continue;
    size_t j = i + 1;
    if (text[j] == '-') ++j;
    if (j >= text.size() || text[j] < 'a' || text[j] > 'z') continue;
    while (j < text.size() && isWordChar(text[j])) ++j;
    options.insert(text.substr(i, j - i));
    i = j;
  }
  return options;
}

struct Documented {
  const char* what;
  std::string program;
  std::string file;  // in the source tree
};

TEST(Install, ManualPagesAndCompletionNameEveryOptionOfHelp) {
  const std::string src = UPKIT_SOURCE_DIR;
  const Documented documents[] = {
      {"upgrade(1)", defaultShippedProgram(), src + "/man/upgrade.1"},
      {"mkupgrade(1)", mkupgradeBin(), src + "/man/mkupgrade.1"},
      {"the completion", mkupgradeBin(), src + "/packaging/mkupgrade.bash"},
  };
  for (const Documented& d : documents) {
    RunOptions opt;
    opt.args = {"--help"};
    RunResult help = runProgram(d.program, "/", opt);
    ASSERT_EQ(help.status, 0) << d.what;
    std::set<std::string> inHelp = optionsIn(help.out);
    ASSERT_FALSE(inHelp.empty()) << d.what;
    std::set<std::string> inDocument = optionsIn(readFileAt(d.file));
    for (const std::string& o : inHelp) {
      EXPECT_EQ(inDocument.count(o), 1u) << d.what << " does not name " << o;
    }
  }
}

std::string controlField(const std::string& info, const std::string& name) {
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, name.size() + 2, name + ": ") == 0) {
      return line.substr(start + name.size() + 2);
    }
  }
  return "";
}

// The package's files, from dpkg-deb -c: path below the root, with mode
// and owner; directories are left out.
std::map<std::string, std::string> packageFiles(const std::string& listing) {
  std::map<std::string, std::string> files;
  std::istringstream in(listing);
  std::string perms, owner, size, date, time, path;
  while (in >> perms >> owner >> size >> date >> time >> path) {
    std::string rest;
    std::getline(in, rest);  // " -> target" of a link
    if (perms[0] == 'd') continue;
    if (path.rfind("./", 0) == 0) path = path.substr(2);
    files[path] = perms + " " + owner;
  }
  return files;
}

std::string permsOf(mode_t mode) {
  std::string p = "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) p += (mode & (0400 >> i)) ? letters[i] : '-';
  return p;
}

// dpkg -i or -r, waiting while another dpkg holds its lock.
RunResult dpkg(std::vector<std::string> args) {
  RunResult r;
  for (int i = 0; i < kDpkgLockRetries; ++i) {
    r = tool("dpkg", args, "/", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (r.status != kDpkgLockedStatus || r.err.find("lock") == std::string::npos) break;
    usleep(500 * 1000);
  }
  return r;
}

// Makes the package with cpack in `out`; its path in *deb.
void makePackage(const TempDir& out, const std::string& arch, std::string* deb) {
  RunResult c = tool(CPACK_COMMAND, {"--config", std::string(UPKIT_BINARY_DIR) + "/CPackConfig.cmake",
                                     "-G", "DEB", "-B", out.path()},
                     UPKIT_BINARY_DIR);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  *deb = out.at(std::string("upkit_") + UPKIT_VERSION + "_" + arch + ".deb");
  ASSERT_TRUE(out.exists(deb->substr(out.path().size() + 1))) << c.out;
}

// The package's name, version and architecture, and dependencies only on
// what the installed programs link: the C and C++ runtimes, libzip, zstd
// and libdivsufsort for the delta bodies, and Nettle for the checksums.
void expectControlFields(const std::string& deb, const std::string& arch) {
  RunResult info = tool("dpkg-deb", {"-I", deb});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(controlField(info.out, "Package"), "upkit");
  EXPECT_EQ(controlField(info.out, "Version"), UPKIT_VERSION);
  EXPECT_EQ(controlField(info.out, "Architecture"), arch);
  std::string depends = controlField(info.out, "Depends");
  const std::set<std::string> allowed = {"libc6",    "libgcc-s1", "libstdc++6",    "libzip4",
                                         "libzstd1", "libdivsufsort3", "libnettle8"};
  std::set<std::string> names;
  std::istringstream items(depends);
  for (std::string item; std::getline(items, item, ',');) {
    item = item.substr(item.find_first_not_of(' '));
    names.insert(item.substr(0, item.find(' ')));
  }
  EXPECT_EQ(names.count("libzip4"), 1u) << depends;
  for (const std::string& n : names) EXPECT_EQ(allowed.count(n), 1u) << n << " in " << depends;
}

// Every file of the package lies below usr/, belongs to root and makes the
// install tree.
void expectPackageFiles(const std::string& deb) {
  RunResult list = tool("dpkg-deb", {"-c", deb});
  ASSERT_EQ(list.status, 0) << list.err;
  std::map<std::string, std::string> files = packageFiles(list.out);
  std::map<std::string, mode_t> tree;
  for (const auto& [path, permsOwner] : files) {
    ASSERT_EQ(path.rfind("usr/", 0), 0u) << path;
    EXPECT_EQ(permsOwner.substr(permsOwner.find(' ') + 1), "root/root") << path;
    mode_t mode = 0;
    for (int i = 0; i < 9; ++i) mode |= permsOwner[1 + i] != '-' ? (0400 >> i) : 0;
    tree[path.substr(4)] = mode;
  }
  EXPECT_TRUE(isInstallTree(tree));
  EXPECT_EQ(permsOf(tree["bin/mkupgrade"]), "-rwxr-xr-x");
}

void expectNoLintianError(const std::string& deb) {
  std::string lintian = which("lintian");
  if (lintian.empty()) {
    ADD_FAILURE() << "lintian is not installed (test.sh installs it)";
    return;
  }
  RunResult l = tool(lintian, {"--suppress-tags", "running-with-root-privileges", deb});
  for (std::istringstream in(l.out); !in.eof();) {
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

// dpkg installs the package; the installed mkupgrade runs, finds its manual
// page and ships the installed upgrade program; a purge leaves none of the
// package's files. Skipped without root, or when a package upkit is
// installed already.
void expectInstallAndPurge(const std::string& deb) {
  if (geteuid() != 0) GTEST_SKIP() << "installing the package with dpkg needs root";
  int lock = open(kDpkgTestLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (tool("dpkg-query", {"-W", "-f=${Status}", "upkit"}).out.find("installed") !=
      std::string::npos) {
    GTEST_SKIP() << "a package named upkit is installed already; this test leaves it alone";
  }
  RunResult in = dpkg({"-i", deb});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  RunResult listed = tool("dpkg-query", {"-L", "upkit"});
  RunResult version = tool("/usr/bin/mkupgrade", {"--version"});
  EXPECT_NE(version.out.find(UPKIT_VERSION), std::string::npos) << version.out << version.err;
  RunResult manPath = tool("man", {"-w", "mkupgrade"});
  EXPECT_EQ(manPath.out, "/usr/share/man/man1/mkupgrade.1.gz\n") << manPath.err;
  Workspace ws;
  makeRelease(ws);
  BuildArgs args;
  args.mkupgrade = "/usr/bin/mkupgrade";
  RunResult b = ws.build(args);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.EXE"),
            readFileAt(std::string("/usr/lib/upkit/") + kHostTarget + "/upgrade"));

  RunResult purge = dpkg({"--purge", "upkit"});
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  for (std::istringstream paths(listed.out); !paths.eof();) {
    std::string path;
    std::getline(paths, path);
    struct stat st;
    if (path.empty() || path == "/." || (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      continue;
    }
    EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " is left after the removal";
  }
  EXPECT_NE(access("/usr/lib/upkit", F_OK), 0) << "/usr/lib/upkit is left after the removal";
}

TEST(Package, DebianPackageInstallsAndRemovesCleanly) {
#ifdef UPKIT_SANITIZED
  GTEST_SKIP() << "the sanitizer build is not packaged";
#endif
  for (const char* needed : {"dpkg-deb", "dpkg-shlibdeps", "dpkg"}) {
    if (which(needed).empty()) GTEST_SKIP() << needed << " is not installed (Debian: dpkg-dev)";
  }
  std::string arch = tool("dpkg", {"--print-architecture"}).out;
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  TempDir out;
  std::string deb;
  ASSERT_NO_FATAL_FAILURE(makePackage(out, arch, &deb));
  expectControlFields(deb, arch);
  expectPackageFiles(deb);
  expectNoLintianError(deb);
  expectInstallAndPurge(deb);
}

}  // namespace
