// mkupgrade build --zip seen from outside: the archive that unzip unpacks
// into a copy of the old release, where the program it holds upgrades it;
// what it refuses; and that a failure while it is written leaves no archive
// and nothing else of the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <functional>
#include <sstream>

#include "tests/harness/workspace.h"

namespace {

// Runs mkupgrade, and the upgrade program it makes, as separate processes in temporary
// directories, and judges them by exit status, messages and the files they leave. The tests of
// build list and unpack the archive with unzip, then break the run with bad paths, a file-size
// limit and a signal, comparing the names left in the workspace with those of the inputs. The
// tests of inspect read its reports for an archive, a directory and single files, using Python to
// make altered archives and to compare the JSON form with the text form. A workspace must be
// filled before it is built, since the options from withZip name the fixes.txt that makeRelease
// writes. Each test makes its own workspace, so none relies on what another left.
constexpr char kUnzip[] = "/usr/bin/unzip";

RunResult unzip(const std::vector<std::string>& args, const std::string& dir) {
  RunOptions opt;
  opt.args = args;
  return runProgram(kUnzip, dir, opt);
}

// The archive's entries as `unzip -Z` shows them: name to its mode column.
std::map<std::string, std::string> entriesOf(const std::string& zip) {
  // The listing runs in the root directory, so the archive must be given by an absolute path.
  RunResult r = unzip({"-Z", zip}, "/");
  std::map<std::string, std::string> entries;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // An entry's line opens with its file type as in ls -l. This drops the heading lines and the
    // closing totals, which open with other characters.
    if (line.empty() || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    std::string mode = line.substr(0, line.find(' '));
    // The name is what follows the last space, so this holds only for names without spaces, as in
    // these releases.
    entries[line.substr(line.find_last_of(' ') + 1)] = mode;
  }
  return entries;
}

// GAME.EXE changes throughout and grows by 4 bytes, while LEVELS.DAT keeps its 4000 bytes and
// differs in one, at offset 2000 (2000 + 1 + 1999). With SAVE.DAT the same on both sides, a build
// reports 2 files changed and 1 unchanged.
void makeRelease(const Workspace& ws) {
  ws.putOld("GAME.EXE", randomBytes(20000, 3), 0755);
  ws.putNew("GAME.EXE", randomBytes(20000, 4) + "tail", 0755);
  ws.putOld("LEVELS.DAT", std::string(4000, 'L'));
  ws.putNew("LEVELS.DAT", std::string(2000, 'L') + "x" + std::string(1999, 'L'));
  ws.putBoth("SAVE.DAT", "unchanged");
  ws.root.write("fixes.txt", "Fixed the dragon.\n");
}

// The bug list comes first and the caller's options follow; an empty list is allowed and builds
// the directory alone. The bug list is what adds UPG102.DOC to the upgrade, so these builds hold
// six files where one without it holds five.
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
  // Vectors compare in order, so the expected names are sorted by byte value as the listing is:
  // PROGRAM, for example, comes before fixes.txt because capitals sort first.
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
  // The map yields its names sorted, so this one comparison catches an entry that is missing from
  // the archive as well as one too many.
  EXPECT_EQ(names, namesIn(ws.outDir()));

  // Unpacked as the user does it, in the product's directory.
  TempDir installed;
  // The old release goes in first, as unzip is to add the upgrade beside files that already stand
  // there.
  for (const auto& [name, bytes] : snapshotOf(ws.oldDir())) {
    installed.write(name, bytes, name == "GAME.EXE" ? 0755 : 0644);
  }
  RunResult u = unzip({"-q", ws.root.at("upg102.zip")}, installed.path());
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  for (const auto& [name, bytes] : snapshotOf(ws.outDir())) {
    EXPECT_EQ(installed.read(name), bytes) << name;
  }
  // The mode is read from the unpacked file, not from the listing: the program can be started
  // below only if unzip restored its execute right.
  struct stat st;
  ASSERT_EQ(stat(installed.at("UPG102.EXE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  RunOptions opt;
  opt.args = {};
  RunResult run = runProgram(installed.at("UPG102.EXE"), installed.path(), opt);
  EXPECT_EQ(run.status, 0) << run.out;
  // The expected state is the new release plus two files of the upgrade. As the whole directory is
  // compared, the run must also have removed its patch data, its description, its .NEW files and
  // the program itself.
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  expected["UPG102.DOC"] = readFileAt(ws.outDir() + "/UPG102.DOC");  // the list stays
  expected["UPG102.SUM"] = readFileAt(ws.outDir() + "/UPG102.SUM");  // as do the checksums
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");
}

TEST(Archive, ZipAloneWritesNoDirectory) {
  Workspace ws;
  makeRelease(ws);
  RunOptions opt;
  // The command line is spelled out here because ws.build also writes the output directory, which
  // this test must do without.
  opt.args = {"build", "--old", "old", "--new", "new", "--zip", "upg102.zip", "--product", "Demo",
              "--patch", "102", "--from", "101", "--to", "102"};
  RunResult b = runProgram(mkupgradeBin(), ws.root.path(), opt);
  ASSERT_EQ(b.status, 0) << b.err;
  // Searching backwards from position 0 can match only at the start, so this asks that the output
  // begins with this line.
  EXPECT_EQ(b.out.rfind("upg102.zip: 2 files changed, 1 unchanged\n", 0), 0u) << b.out;
  expectOnlyInputs(ws, {"upg102.zip"});
  std::map<std::string, std::string> entries = entriesOf(ws.root.at("upg102.zip"));
  // Two patch data files, the description, the checksums, the program.
  EXPECT_EQ(entries.size(), 5u);
}

struct ArchiveRefusal {
  const char* name;
  std::vector<std::string> args;         // after the release options
  // May be null when the case needs nothing beyond the release.
  std::function<void(const Workspace&)> setup;
  // The cases expect 1 when a given path is refused and 2 when the command line names no output.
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
    // The check is needed because calling an empty std::function throws.
    if (c.setup) c.setup(ws);
    RunOptions opt;
    opt.args = {"build", "--old", "old", "--new", "new", "--product", "Demo",
                "--patch", "102", "--from", "101", "--to", "102"};
    opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
    RunResult r = runProgram(mkupgradeBin(), ws.root.path(), opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    expectOnlyInputs(ws, c.leftBeside);
    // These two checks look inside what the case set up: a refusal must neither overwrite the
    // older archive nor put anything into the existing output directory. They cannot be skipped
    // unnoticed, since the comparison of names above already fails if either is gone.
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
    // The seeds come from the first letter, 65 to 67 for the old files and 75 to 77 for the new,
    // so no two files share data. Random bytes hardly compress and the old file is no help, so
    // each patch needs about 60000 bytes: below the limit of 100000, while the three together in
    // the archive come to about 180000.
    for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) {
      ws.putOld(name, randomBytes(60000, name[0]));
      ws.putNew(name, randomBytes(60000, name[0] + 10));
    }
    ws.root.write("fixes.txt", "x\n");
    // This ten-byte script keeps the size of the program out of the sum, so that the patch data
    // decides where the limit strikes.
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
    // PROGRAM is an input and stays. The directory out is not in the list even when --out was
    // given, so a failed archive must take the directory with it.
    expectOnlyInputs(ws, {"PROGRAM"});
  }
}

// SIGTERM while the archive is being written (libzip's own temporary file
// stands in the temporary directory): the run ends by that signal, and
// neither the archive nor anything of the run is left.
TEST(Archive, InterruptedWhileWritingLeavesNoArchive) {
  Workspace ws;
  // With 48 MiB of unrelated random data on each side, writing the archive takes long enough for
  // the polling below to catch it under way.
  ws.putOld("BIG.DAT", randomBytes(48 << 20, 5));
  ws.putNew("BIG.DAT", randomBytes(48 << 20, 6));
  ws.root.write("fixes.txt", "x\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit if chdir or execl fails. An ordinary return would carry on with
  // the test in a second process and destroy its copy of the workspace, deleting the directory
  // under the parent.
  if (pid == 0) {
    if (chdir(ws.root.path().c_str()) != 0) _exit(127);
    execl(mkupgradeBin().c_str(), "mkupgrade", "build", "--old", "old", "--new", "new", "--zip",
          "upg.zip", "--product", "Demo", "--patch", "102", "--from", "101", "--to", "102",
          "-q", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The archive is being written once a file stands in a temporary
  // directory's temporary directory beside upg.zip.
  bool seen = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (const std::string& n : namesIn(ws.root.path())) {
      if (n.rfind(".mkupgrade-", 0) != 0) continue;
      for (const std::string& inner : namesIn(ws.root.at(n))) {
        // Only the start of the name is compared, because libzip adds a suffix of its own to the
        // name of the file it is writing.
        seen = seen || inner.rfind("upgrade.zip", 0) == 0;
      }
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int status;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. Ending
    // at this point means the signal could no longer arrive during the write, so the test fails at
    // once and does not wait out the 60 seconds.
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "mkupgrade ended before the archive";
  }
  ASSERT_TRUE(seen) << "the archive was never begun";
  kill(pid, SIGTERM);
  int status = 0;
  // This wait must come before the directory is looked at, or the listing could run while the
  // program is still cleaning up.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Ending by the signal is more than stopping: a program that cleaned up and then exited with a
  // status of its own would fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  expectOnlyInputs(ws);
}

}  // namespace

namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Under -c, Python puts "-c" in sys.argv[0], so the first of args reaches the script as
// sys.argv[1].
RunResult python(const std::string& script, const std::vector<std::string>& args,
                 const std::string& dir) {
  RunOptions opt;
  opt.args = {"-c", script};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  return runProgram(kPython, dir, opt);
}

RunResult inspect(const std::vector<std::string>& args, const std::string& dir) {
  RunOptions opt;
  opt.args = {"inspect"};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  return runProgram(mkupgradeBin(), dir, opt);
}

// Each file's report in the text form, by the path it is shown under.
std::map<std::string, std::string> reportsByPath(const std::string& text) {
  std::map<std::string, std::string> reports;
  std::istringstream in(text);
  std::string path, body;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // A line that is not indented opens a new file's report, and indented lines belong to the one
    // before. The path is cut off and the body starts at the colon: "out/UPG102.SUM: checksum
    // file, ..." is kept under out/UPG102.SUM as ": checksum file, ...". Bodies can then be
    // compared between archive and directory although their paths differ. Such a line must contain
    // a colon and a space, or substr throws.
    if (line[0] != ' ') {
      if (!path.empty()) reports[path] = body;
      path = line.substr(0, line.find(": "));
      body = line.substr(line.find(": ")) + "\n";
    } else {
      body += line + "\n";
    }
  }
  // A report is stored when the next one opens, so the last has to be stored after the loop.
  if (!path.empty()) reports[path] = body;
  return reports;
}

// The archive says of every file what the directory says of it.
TEST(ArchiveInspect, ChecksAnArchiveAsItChecksTheDirectory) {
  Workspace ws;
  makeRelease(ws);
  // One run writes both the directory and the archive, so a difference between the two reports can
  // only come from how inspect reads them.
  ASSERT_EQ(ws.build(withZip({"--zip", "upg102.zip"})).status, 0);
  RunResult dir = inspect({"out"}, ws.root.path());
  RunResult zip = inspect({"upg102.zip"}, ws.root.path());
  EXPECT_EQ(dir.status, 0) << dir.out;
  EXPECT_EQ(zip.status, 0) << zip.out;
  std::map<std::string, std::string> fromDir = reportsByPath(dir.out);
  std::map<std::string, std::string> fromZip = reportsByPath(zip.out);
  std::vector<std::string> names = namesIn(ws.outDir());
  // GAME.PAT LEVELS.PAT UPG102.DOC UPG102.EXE UPG102.PDF UPG102.SUM
  ASSERT_EQ(names.size(), 6u);
  for (const std::string& name : names) {
    // The path must be known to exist before the comparison, as operator[] yields an empty string
    // for a missing key and two missing reports would compare equal.
    ASSERT_EQ(fromDir.count("out/" + name), 1u) << name << "\n" << dir.out;
    EXPECT_EQ(fromZip["upg102.zip/" + name], fromDir["out/" + name]) << name;
  }
  EXPECT_NE(zip.out.find("UPG102.EXE: program, "), std::string::npos) << zip.out;
  EXPECT_NE(zip.out.find("UPG102.SUM: checksums, "), std::string::npos) << zip.out;
  EXPECT_EQ(zip.out.find("has no part in the upgrade"), std::string::npos) << zip.out;
  EXPECT_NE(zip.out.find(", mode 0755\n"), std::string::npos) << zip.out;
  EXPECT_NE(fromZip["upg102.zip/UPG102.PDF"].find("the upgrade program: loads it"),
            std::string::npos);
}

// Writes ARCHIVE from the files of DIR with Python's zipfile, as another
// tool might, after one change that the case names.
constexpr char kMakeArchive[] = R"(
import os, sys, zipfile
src, dest, case = sys.argv[1], sys.argv[2], sys.argv[3]
names = sorted(os.listdir(src))
with zipfile.ZipFile(dest, 'w') as z:
    for n in names:
        data = open(os.path.join(src, n), 'rb').read()
        mode = 0o755 if n.endswith('.EXE') else 0o644
        stored = n
        if case == 'subdirectory' and n.endswith('.PDF'): stored = 'upg102/' + n
        if case == 'not executable': mode = 0o644
        if case == 'patch missing' and n == 'GAME.PAT': continue
        if case == 'patch damaged' and n == 'GAME.PAT': data = data[:100]
        info = zipfile.ZipInfo(stored)
        info.external_attr = (0o100000 | mode) << 16
        info.create_system = 3
        z.writestr(info, data)
    if case == 'two descriptions': z.writestr('UPG103.PDF', open(os.path.join(src, 'UPG102.PDF'), 'rb').read())
    if case == 'target inside': z.writestr('GAME.EXE', b'new game')
)";

TEST(ArchiveInspect, SaysWhatIsWrongWithAnArchive) {
  Workspace ws;
  makeRelease(ws);
  ASSERT_EQ(ws.build(withZip({})).status, 0);
  // A null text marks the case that must pass. Entry 5 in the second case is the position in the
  // archive, which the script fills in sorted order: GAME.PAT, LEVELS.PAT, UPG102.DOC, UPG102.EXE,
  // UPG102.PDF.
  const struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"as written", nullptr},
      {"subdirectory", "entry 5 (upg102/UPG102.PDF) is not a file at the archive's top level"},
      {"not executable", "the program UPG102.EXE has mode 0644: unzip leaves it without the right"},
      {"patch missing", "entry 1: its patch data file GAME.PAT is missing"},
      {"patch damaged", "DAMAGED at offset 14: the file ends inside the fingerprint"},
      {"two descriptions", "more than one description file (UPG102.PDF, UPG103.PDF)"},
      {"target inside", "GAME.EXE is a file the upgrade changes; unpacking the upgrade would"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = std::string(testNameOf(c.name)) + ".zip";
    RunResult made = python(kMakeArchive, {"out", zip, c.name}, ws.root.path());
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult r = inspect({zip}, ws.root.path());
    EXPECT_EQ(r.status, c.says == nullptr ? 0 : 1) << r.out;
    if (c.says != nullptr) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
  }
  // This uses the archive that the first case made. A ZIP file keeps its directory at the end, so
  // the first 200 bytes alone cannot be opened as an archive.
  ws.root.write("CUT.zip", readFileAt(ws.root.at("as_written.zip")).substr(0, 200));
  RunResult cut = inspect({"CUT.zip"}, ws.root.path());
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("CUT.zip: no readable ZIP archive"), std::string::npos) << cut.out;
}

// Reads the JSON form with Python's json module and holds it against the
// text form of the same run: the same files, and for each the same fields
// (offset, name, text), problems and notes.
constexpr char kCompareJson[] = R"(
import json, sys
text, doc = open(sys.argv[1]).read(), json.load(open(sys.argv[2]))
def flat(files):
    for f in files:
        yield f
        yield from flat(f.get('members', []))
got = {}
for f in flat(doc['files']):
    for key in ('path', 'kind', 'size', 'intact', 'fields', 'problems', 'notes'):
        assert key in f, (f['path'], key)
    lines = []
    for x in f['fields']:
        if x['offset'] is None:
            lines.append('  %-14s %s' % (x['name'], x['text']))
        else:
            lines.append('  %8d  %-14s %s' % (x['offset'], x['name'], x['text']))
        v = x['value']
        if isinstance(v, int):
            assert x['text'].split(' ')[0] == str(v), x
        elif isinstance(v, str) and v.isprintable() and v.isascii() and '"' not in v:
            assert x['text'] == v or x['text'].startswith('"' + v + '"'), x
        elif isinstance(v, dict):
            assert all('"%s"' % n in x['text'] for n in v.values() if n.isascii()), x
    for p in f['problems']:
        lines.append(('  DAMAGED: %s' if p['offset'] is None else '  DAMAGED at offset %d: %%s' % p['offset']) % p['message'])
    lines += ['  ' + n for n in f['notes']]
    got[f['path']] = sorted(lines)
want, path = {}, None
for line in text.splitlines():
    if not line: continue
    if not line.startswith(' '):
        path = line.split(': ')[0]; want[path] = []
    else:
        want[path].append(line)
want = {p: sorted(l) for p, l in want.items()}
# A refusal by the upgrade program is a problem in JSON and a note in text.
for p in got:
    for i, l in enumerate(got[p]):
        if l.startswith('  DAMAGED: the upgrade program: ') and l not in want.get(p, []):
            got[p][i] = '  ' + l[len('  DAMAGED: '):]
    got[p].sort()
if got != want:
    for p in sorted(set(got) | set(want)):
        if got.get(p) != want.get(p): print(p, got.get(p), want.get(p))
    sys.exit(1)
print(json.dumps(doc['intact']))
)";

TEST(ArchiveInspect, JsonHoldsTheFactsOfTheTextForm) {
  Workspace ws;
  makeRelease(ws);
  ASSERT_EQ(ws.build(withZip({"--zip", "upg102.zip"})).status, 0);
  Description bad;
  // The target name leads out of the product's directory, which gives the third run a description
  // with something to report. The cut patch and the path that does not exist add further kinds of
  // problem.
  bad.entries = {{"../ESCAPE", "A.PAT", "", "A.NEW"}};
  ws.root.write("NAMES.PDF", bad.bytes());
  ws.root.write("CUT.PAT", readFileAt(ws.outDir() + "/GAME.PAT").substr(0, 271));
  const std::vector<std::vector<std::string>> runs = {
      {"upg102.zip"},
      {"out", "out/UPG102.PDF", "out/UPG102.EXE"},
      {"NAMES.PDF", "CUT.PAT", "missing"}};
  for (const auto& files : runs) {
    SCOPED_TRACE(files[0]);
    RunResult text = inspect(files, ws.root.path());
    std::vector<std::string> withJson = {"--json"};
    withJson.insert(withJson.end(), files.begin(), files.end());
    RunResult json = inspect(withJson, ws.root.path());
    EXPECT_EQ(json.status, text.status);
    // The script takes paths, so both outputs are saved first. They lie beside out, not in it, so
    // a later run that inspects the directory does not meet them.
    ws.root.write("text.out", text.out);
    ws.root.write("json.out", json.out);
    RunResult same = python(kCompareJson, {"text.out", "json.out"}, ws.root.path());
    EXPECT_EQ(same.status, 0) << same.out << same.err << json.out;
    // On success the script prints only the JSON form's overall intact value, which must therefore
    // agree with the exit status of the text form.
    EXPECT_EQ(same.out, text.status == 0 ? "true\n" : "false\n");
  }
}

}  // namespace
