// mkupgrade build --zip seen from outside: the archive that unzip unpacks
// into a copy of the old release, where the program it holds upgrades it;
// what it refuses; and that a failure while it is written leaves no archive
// and nothing else of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "tests/harness/workspace.h"

namespace {

constexpr char kUnzip[] = "/usr/bin/unzip";

RunResult unzip(const std::vector<std::string>& args, const std::string& dir) {
  RunOptions opt;
  opt.args = args;
  return runProgram(kUnzip, dir, opt);
}

// The archive's entries as `unzip -Z` shows them: name to its mode column.
std::map<std::string, std::string> entriesOf(const std::string& zip) {
  RunResult r = unzip({"-Z", zip}, "/");
  std::map<std::string, std::string> entries;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    std::string mode = line.substr(0, line.find(' '));
    entries[line.substr(line.find_last_of(' ') + 1)] = mode;
  }
  return entries;
}

void makeRelease(const Workspace& ws) {
  ws.putOld("GAME.EXE", randomBytes(20000, 3), 0755);
  ws.putNew("GAME.EXE", randomBytes(20000, 4) + "tail", 0755);
  ws.putOld("LEVELS.DAT", std::string(4000, 'L'));
  ws.putNew("LEVELS.DAT", std::string(2000, 'L') + "x" + std::string(1999, 'L'));
  ws.putBoth("SAVE.DAT", "unchanged");
  ws.root.write("fixes.txt", "Fixed the dragon.\n");
}

BuildArgs withZip(std::vector<std::string> extra) {
  BuildArgs a;
  a.extra = {"--bug-list", "fixes.txt"};
  a.extra.insert(a.extra.end(), extra.begin(), extra.end());
  return a;
}

// No trace of a run beside the releases: no archive, no output directory,
// no temporary directory.
void expectOnlyInputs(const Workspace& ws, std::vector<std::string> more = {}) {
  std::vector<std::string> names = {"fixes.txt", "new", "old"};
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(namesIn(ws.root.path()), names);
}

TEST(Archive, UnzippedIntoTheOldReleaseItUpgradesIt) {
  Workspace ws;
  makeRelease(ws);
  RunResult b = ws.build(withZip({"--zip", "upg102.zip"}));
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("also as the archive upg102.zip"), std::string::npos) << b.out;

  // Every file of the directory, at the top level, the program executable.
  std::map<std::string, std::string> entries = entriesOf(ws.root.at("upg102.zip"));
  std::vector<std::string> names;
  for (const auto& [name, mode] : entries) {
    names.push_back(name);
    EXPECT_EQ(mode, name == "UPG102.EXE" ? "-rwxr-xr-x" : "-rw-r--r--") << name;
  }
  EXPECT_EQ(names, namesIn(ws.outDir()));

  // Unpacked as the user does it, in the product's directory.
  TempDir installed;
  for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) {
    installed.write(name, bytes, name == "GAME.EXE" ? 0755 : 0644);
  }
  RunResult u = unzip({"-q", ws.root.at("upg102.zip")}, installed.path());
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  for (const auto& [name, bytes] : snapshotOf(ws.outDir())) {
    EXPECT_EQ(installed.read(name), bytes) << name;
  }
  struct stat st;
  ASSERT_EQ(stat(installed.at("UPG102.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  RunOptions opt;
  opt.args = {};
  RunResult run = runProgram(installed.at("UPG102.EXE"), installed.path(), opt);
  EXPECT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  expected["UPG102.DOC"] = readFileAt(ws.outDir() + "/UPG102.DOC");  // the list stays
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");
}

TEST(Archive, ZipAloneWritesNoDirectory) {
  Workspace ws;
  makeRelease(ws);
  RunOptions opt;
  opt.args = {"build", "--old", "old", "--new", "new", "--zip", "upg102.zip", "--product", "Demo",
              "--patch", "102", "--from", "101", "--to", "102"};
  RunResult b = runProgram(mkupgradeBin(), ws.root.path(), opt);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out.rfind("upg102.zip: 2 files changed, 1 unchanged\n", 0), 0u) << b.out;
  expectOnlyInputs(ws, {"upg102.zip"});
  std::map<std::string, std::string> entries = entriesOf(ws.root.at("upg102.zip"));
  EXPECT_EQ(entries.size(), 4u);  // two patch data files, the description, the program
}

struct ArchiveRefusal {
  const char* name;
  std::vector<std::string> args;         // after the release options
  std::function<void(const Workspace&)> setup;
  int status;
  const char* message;
  std::vector<std::string> leftBeside;   // beside old/ and new/ afterwards
};

TEST(Archive, RefusesAnArchivePathItMustNotWrite) {
  const ArchiveRefusal cases[] = {
      {"archive exists", {"--zip", "upg.zip"},
       [](const Workspace& ws) { ws.root.write("upg.zip", "keep me"); }, 1,
       "the archive upg.zip exists", {"upg.zip"}},
      {"inside a release", {"--zip", "new/upg.zip"}, nullptr, 1,
       "lies inside the release", {}},
      {"inside --out", {"--out", "out", "--zip", "out/upg.zip"},
       [](const Workspace& ws) { makeDirectory(ws.outDir()); }, 1,
       "lies inside the output directory", {"out"}},
      {"directory missing", {"--zip", "nowhere/upg.zip"}, nullptr, 1, "is not a directory", {}},
      {"no output at all", {}, nullptr, 2, "build needs --out or --zip", {}},
  };
  for (const ArchiveRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    makeRelease(ws);
    if (c.setup) c.setup(ws);
    RunOptions opt;
    opt.args = {"build", "--old", "old", "--new", "new", "--product", "Demo",
                "--patch", "102", "--from", "101", "--to", "102"};
    opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
    RunResult r = runProgram(mkupgradeBin(), ws.root.path(), opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    expectOnlyInputs(ws, c.leftBeside);
    if (ws.root.exists("upg.zip")) {
      EXPECT_EQ(ws.root.read("upg.zip"), "keep me");
    }
    if (ws.root.exists("out")) {
      EXPECT_EQ(namesIn(ws.outDir()), std::vector<std::string>{});
    }
  }
}

// A write that fails partway through the archive (a file-size limit that
// each patch data file fits but the archive does not) leaves neither the
// archive nor the directory, and no temporary file.
TEST(Archive, FailureWhileWritingLeavesNoArchive) {
  for (bool withOut : {false, true}) {
    SCOPED_TRACE(withOut ? "with --out" : "archive alone");
    Workspace ws;
    for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) {
      ws.putOld(name, randomBytes(60000, name[0]));
      ws.putNew(name, randomBytes(60000, name[0] + 10));
    }
    ws.root.write("fixes.txt", "x\n");
    ws.root.write("PROGRAM", "#!/bin/sh\n", 0755);
    RunOptions opt;
    opt.args = {"build", "--old", "old", "--new", "new", "--product", "Demo", "--patch", "102",
                "--from", "101", "--to", "102", "--program", "PROGRAM", "--zip", "upg.zip"};
    if (withOut) opt.args.insert(opt.args.end(), {"--out", "out"});
    opt.fileSizeLimit = 100000;
    RunResult r = runProgram(mkupgradeBin(), ws.root.path(), opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the archive upg.zip"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    expectOnlyInputs(ws, {"PROGRAM"});
  }
}

}  // namespace
