// The shipped upgrade programs: fully static for every system the build
// makes them for, chosen by mkupgrade's --target, described by inspect,
// and working in a root that holds nothing but the product and the upgrade.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness/product.h"
#include "tests/harness/workspace.h"

namespace {

constexpr char kHostTarget[] = UPKIT_HOST_TARGET;
const std::vector<std::string> kTargets = {"linux-x86_64", "linux-arm64"};
// The exit statuses mkupgrade is expected to give: 1 when it turns down the program it was given
// or finds none, 2 when the command line itself is wrong, such as a target name it doesn't know.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// With a linux-x86_64 host this gives linux-arm64, and on any other host linux-x86_64, so the
// result never equals the host's own target.
std::string otherTarget() { return kTargets[0] == kHostTarget ? kTargets[1] : kTargets[0]; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The working directory is the root, so paths in `args` must be absolute.
RunResult tool(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(program, "/", {.args = args});
}

// The same seed gives the same 4000 bytes twice, so the new GAME.EXE is the old one with a 7-byte
// tail, while README.TXT doesn't change at all.
void makeRelease(const Workspace& ws) {
  ws.putOld("GAME.EXE", randomBytes(4000, 3), 0755);
  ws.putNew("GAME.EXE", randomBytes(4000, 3) + "patched");
  ws.putBoth("README.TXT", "same\n");
}

// Read from the ELF headers by binutils, apart from mkupgrade's own reader.
TEST(Shipped, EveryShippedProgramIsFullyStaticForItsMachine) {
  struct System {
    std::string name, machine;
  };
  const std::vector<System> systems = {{"linux-x86_64", "Advanced Micro Devices X86-64"},
                                       {"linux-arm64", "AArch64"}};
  // Stays false only when no listed system has a shipped program; the test then skips instead of
  // passing without having checked anything.
  bool any = false;
  for (const System& s : systems) {
    std::string program = shippedProgramFor(s.name);
    if (program.empty()) continue;
    any = true;
    SCOPED_TRACE(program);
    RunResult header = tool("/usr/bin/readelf", {"-hW", program});
    ASSERT_EQ(header.status, 0) << header.err;
    EXPECT_TRUE(contains(header.out, "Machine:                           " + s.machine))
        << header.out;
    // An INTERP segment names the dynamic loader that the kernel must start first; a fully static
    // program has none.
    RunResult segments = tool("/usr/bin/readelf", {"-lW", program});
    EXPECT_FALSE(contains(segments.out, "INTERP")) << segments.out;
    // The test looks for NEEDED entries and not for a dynamic section as such, because a static
    // position-independent program may have that section and still ask for no library.
    RunResult dynamic = tool("/usr/bin/readelf", {"-dW", program});
    EXPECT_FALSE(contains(dynamic.out, "(NEEDED)")) << dynamic.out;
    if (access("/usr/bin/file", X_OK) == 0) {
      RunResult f = tool("/usr/bin/file", {"-b", program});
      EXPECT_TRUE(contains(f.out, "statically linked")) << f.out;
      // The leading comma matters: "not stripped" also contains "stripped", but there the comma is
      // followed by "not".
      EXPECT_TRUE(contains(f.out, ", stripped")) << f.out;
    }
  }
  if (!any) GTEST_SKIP() << "this build makes no shipped program (UPKIT_SHIP is empty)";
}

TEST(Shipped, InspectSaysSystemArchitectureAndLinking) {
  // Each string in `lines` only has to occur somewhere in the output. Those that end in a newline
  // also pin the end of their line; the others stop before a part that may differ between builds,
  // such as the kernel version or the interpreter's path.
  struct Case {
    std::string program;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {{builtUpgradeBin(),
                              {"  target         " + std::string(kHostTarget) + "\n",
                               "  linking        dynamic: program interpreter /",
                               "  needs          ", "libc.so.6"}}};
  for (const std::string& t : kTargets) {
    if (shippedProgramFor(t).empty()) continue;
    cases.push_back({shippedProgramFor(t),
                     {"  system         Linux, kernel ", "  target         " + t + "\n",
                      "  linking        static: no program interpreter, no needed library\n"}});
  }
  if (!shippedProgramFor("windows-x86_64").empty()) {
    cases.push_back({shippedProgramFor("windows-x86_64"),
                     {"  format         PE32+, executable\n", "  system         Windows\n",
                      "  architecture   x86-64\n", "  target         windows-x86_64\n",
                      "  linking        static: imports only Windows' own DLLs (bcrypt.dll, KERNEL32.dll"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult r = runProgram(mkupgradeBin(), "/", {.args = {"inspect", c.program}});
    EXPECT_EQ(r.status, 0) << r.out;
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the program's path.
    EXPECT_EQ(r.out.rfind(c.program + ": program, ", 0), 0u) << r.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  }
  // Damaged headers are reported as such.
  TempDir dir;
  // A 64-bit ELF file header takes 64 bytes and each program header 56. With 100 bytes kept, the
  // file header is whole, but even a table that starts right after it would need at least 120.
  std::string cut = readFileAt(builtUpgradeBin()).substr(0, 100);
  dir.write("CUT.EXE", cut);
  RunResult r = runProgram(mkupgradeBin(), dir.path(), {.args = {"inspect", "CUT.EXE"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "  DAMAGED: the program header table lies beyond the end of the file"))
      << r.out;
}

// Which program becomes BASE.EXE, or why none does; a refused build writes
// nothing.
TEST(Shipped, TargetChoosesTheProgramOrIsRefused) {
  // The script lies in a directory of its own, so that `alone` holds nothing but mkupgrade and the
  // "beside mkupgrade" cases find no candidate.
  TempDir alone;  // a mkupgrade with no program beside it
  alone.write("mkupgrade", readFileAt(mkupgradeBin()), 0755);
  TempDir files;
  files.write("script", "#!/bin/sh\n", 0755);
  std::string own = defaultShippedProgram();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string mkupgrade;  // empty: the build's own
    int status;
    std::string shipped;    // BASE.EXE's bytes, on success
    std::string message;    // part of standard error, on failure
  };
  // The same script is used twice: with --target it is refused because it has no ELF or PE header
  // to compare with that target, and without --target it is shipped byte for byte.
  std::vector<Case> cases = {
      {"own target by name", {"--target", kHostTarget}, "", 0, readFileAt(own), ""},
      {"unknown target", {"--target", "linux-sparc"}, "", kExitUsage, "",
       "unknown --target linux-sparc (known: linux-x86_64, linux-arm64, windows-x86_64)"},
      {"program for another machine",
       {"--target", otherTarget(), "--program", builtUpgradeBin()}, "", kExitRefused, "",
       "the upgrade program " + builtUpgradeBin() + " is for " + kHostTarget + ", not " +
           otherTarget()},
      {"no program at all for a target",
       {"--target", kHostTarget, "--program", files.at("script")}, "", kExitRefused, "",
       "is not a program for " + std::string(kHostTarget) +
           ": no ELF or PE program (its first bytes are neither magic)"},
      {"a Linux program for Windows", {"--target", "windows-x86_64", "--program", builtUpgradeBin()},
       "", kExitRefused, "",
       "the upgrade program " + builtUpgradeBin() + " is for " + kHostTarget +
           ", not windows-x86_64"},
      {"--program alone is taken as it is", {"--program", files.at("script")}, "", 0,
       "#!/bin/sh\n", ""},
      {"nothing built for the own target", {}, alone.at("mkupgrade"), kExitRefused, "",
       "no upgrade program for " + std::string(kHostTarget) + " beside mkupgrade"},
      {"nothing built for another target", {"--target", otherTarget()}, alone.at("mkupgrade"),
       kExitRefused, "", "no upgrade program for " + otherTarget() + " beside mkupgrade"},
  };
  // These programs exist only in some builds, so their cases are added when the file is there.
  for (const std::string& t : {otherTarget(), std::string("windows-x86_64")}) {
    if (shippedProgramFor(t).empty()) continue;
    cases.push_back({"the shipped program of " + t, {"--target", t}, "", 0,
                     readFileAt(shippedProgramFor(t)), ""});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh workspace; otherwise the output of an earlier success would still be
    // there when a refused case checks that "out" doesn't exist.
    Workspace ws;
    makeRelease(ws);
    BuildArgs a;
    a.extra = c.args;
    a.extra.push_back("-q");
    a.mkupgrade = c.mkupgrade;
    RunResult r = ws.build(a);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.EXE"), c.shipped);
    } else {
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_FALSE(ws.root.exists("out"));
    }
  }
  // A printed note and not a skip, since the other cases have already run and their results should
  // count.
  if (shippedProgramFor(otherTarget()).empty()) {
    std::cout << "[ NOTE     ] this build makes no " << otherTarget()
              << " program (UPKIT_SHIP); its case is left out\n";
  }
}

// The static program in a root that holds only the product and the upgrade
// (no locale files, no /proc, no /dev): the same screen bytes as the normal
// build in the same locale, and the new release afterwards.
TEST(Shipped, EmptyRootRunMatchesTheNormalBuild) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  std::string shipped = shippedProgramFor(kHostTarget);
  if (shipped.empty()) GTEST_SKIP() << "this build makes no " << kHostTarget << " program";
  if (access("/usr/sbin/chroot", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/chroot";
  Product p = smallProduct();
  // Both directories get the static program as part of the product, so their files are the same
  // and the two runs differ in which program is started and in the root it sees.
  p.programBytes = readFileAt(shipped);
  // The first three bytes are the code page 437 double-line characters ╔═╗, so the list has text
  // that must be converted for the screen.
  p.bugListBytes = "\xC9\xCD\xBB Fixed the dragon.\r\n";
  for (const std::string lang : {"C.UTF-8", "C"}) {
    SCOPED_TRACE("LANG=" + lang);
    std::vector<std::string> env = {"LC_ALL=", "LANG=" + lang, "PATH="};
    // An upgrade changes the directory it runs in, so each locale installs the product anew, once
    // for each run.
    TempDir normal;
    p.install(normal);
    RunResult expected = runProgram(builtUpgradeBin(), normal.path(), {.input = "\r", .env = env});
    TempDir root;
    p.install(root);
    // The program's path is looked up after the root has changed, hence the leading slash. No
    // loader or library exists in there, so a dynamically linked program couldn't even start.
    RunResult r = runProgram("/usr/sbin/chroot", root.path(),
                             {.args = {root.path(), "/" + p.program}, .input = "\r", .env = env});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
    // These bytes are ─ in UTF-8. They must appear under C.UTF-8 and be absent under C, which
    // equal outputs alone wouldn't show: both programs could ignore the locale in the same way.
    EXPECT_EQ(contains(r.out, "\xE2\x94\x80"), lang == "C.UTF-8") << r.out;
    EXPECT_TRUE(sameFiles(root.snapshot(), p.upgraded()));
  }
}

}  // namespace
