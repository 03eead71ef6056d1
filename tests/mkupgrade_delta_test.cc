// mkupgrade's delta bodies, end to end: pairs whose contents move, made by
// mkupgrade and applied by the upgrade program; which kind each file gets;
// --classic; files that shrink; and two builds of a real program compiled
// here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "patchdata/delta.h"
#include "platform/mapping.h"
#include "tests/harness/workspace.h"

namespace {

// The summary line of one file: its kind and sizes.
std::string summaryLine(const std::string& out, const std::string& name) {
  size_t at = out.find("  " + name + " ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

std::string kindOf(const std::string& out, const std::string& name) {
  std::string line = summaryLine(out, name);
  for (const char* kind : {"delta", "change records", "XOR"}) {
    if (line.find(std::string(" ") + kind + " ") != std::string::npos) return kind;
  }
  return "none in: " + line;
}

int64_t patchSize(const std::string& out, const std::string& name) {
  std::string line = summaryLine(out, name);
  size_t at = line.find("patch of ");
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 9);
}

// Builds the upgrade, applies it to a copy of the old release and checks
// that the copy then holds the new release.
RunResult buildAndApply(const Workspace& ws, const BuildArgs& args = BuildArgs()) {
  RunResult made = ws.build(args);
  EXPECT_EQ(made.status, 0) << made.err;
  TempDir installed;
  RunResult applied = ws.apply(installed);
  EXPECT_EQ(applied.status, 0) << applied.out;
  std::map<std::string, std::string> expected = snapshotOf(ws.newDir());
  std::map<std::string, std::string> got = installed.snapshot();
  for (auto it = got.begin(); it != got.end();) {
    it = expected.count(it->first) ? std::next(it) : got.erase(it);
  }
  EXPECT_EQ(firstDifference(got, expected), "");
  return made;
}

struct MoveCase {
  const char* what;
  std::string oldData, newData;
};

std::vector<MoveCase> moveCases() {
  std::string a = randomBytes(50000, 21);
  std::string b = randomBytes(12000, 22);
  std::string repeated = a.substr(0, 9000) + a.substr(0, 9000) + a.substr(30000) + a;
  return {
      {"bytes inserted near the start", a, a.substr(0, 5) + "inserted" + a.substr(5)},
      {"bytes removed near the start", a, a.substr(0, 3) + a.substr(40)},
      {"blocks moved", a, a.substr(25000) + a.substr(0, 25000)},
      {"blocks repeated", a, repeated},
      {"grown to several times", b, b + b + randomBytes(3000, 23) + b + b},
      {"old file of 0 bytes", "", b + b},
      {"shrunk", a, a.substr(100, 20000)},
      {"shrunk to nothing", b, ""},
  };
}

TEST(MkupgradeDelta, ContentsThatMoveRoundTrip) {
  for (const MoveCase& c : moveCases()) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    ws.putOld("GAME.DAT", c.oldData);
    ws.putNew("GAME.DAT", c.newData);
    ws.putBoth("SAME.DAT", "unchanged");
    RunResult made = buildAndApply(ws);
    EXPECT_EQ(kindOf(made.out, "GAME.DAT"), "delta") << made.out;
    if (c.oldData.size() > 0 && c.newData.size() > 1000) {
      EXPECT_LT(patchSize(made.out, "GAME.DAT"), static_cast<int64_t>(c.newData.size()) / 4)
          << made.out;
    }
  }
}

// Each file gets the smallest of the three kinds; the positional kinds keep
// what they are best at.
TEST(MkupgradeDelta, EachFileGetsTheSmallestKind) {
  Workspace ws;
  std::string a = randomBytes(40000, 31);
  std::string oneByte = a;
  oneByte[20000] = static_cast<char>(~oneByte[20000]);
  std::string fresh = randomBytes(40000, 32);  // nothing in common: XOR
  ws.putOld("ONE.DAT", a);
  ws.putNew("ONE.DAT", oneByte);
  ws.putOld("FRESH.DAT", a);
  ws.putNew("FRESH.DAT", fresh);
  ws.putOld("MOVED.DAT", a);
  ws.putNew("MOVED.DAT", "x" + a);
  RunResult made = buildAndApply(ws);
  EXPECT_EQ(kindOf(made.out, "ONE.DAT"), "change records") << made.out;
  EXPECT_EQ(kindOf(made.out, "FRESH.DAT"), "XOR") << made.out;
  EXPECT_EQ(kindOf(made.out, "MOVED.DAT"), "delta") << made.out;
  // The classic kinds are byte for byte what the format's own encoders make.
  EXPECT_EQ(readFileAt(ws.outDir() + "/ONE.PAT"), expectedPatch(a, oneByte));
  EXPECT_EQ(readFileAt(ws.outDir() + "/FRESH.PAT"), expectedPatch(a, fresh));
  EXPECT_EQ(readFileAt(ws.outDir() + "/MOVED.PAT").substr(0, 4), std::string("QVD\0", 4));
}

TEST(MkupgradeDelta, ClassicMakesOnlyTheOlderKinds) {
  Workspace ws;
  std::string a = randomBytes(30000, 41);
  ws.putOld("MOVED.DAT", a);
  ws.putNew("MOVED.DAT", "x" + a);
  BuildArgs args;
  args.extra = {"--classic"};
  RunResult made = buildAndApply(ws, args);
  EXPECT_NE(kindOf(made.out, "MOVED.DAT"), "delta") << made.out;
  EXPECT_EQ(readFileAt(ws.outDir() + "/MOVED.PAT"), expectedPatch(a, "x" + a));

  Workspace shrinking;
  shrinking.putOld("GAME.DAT", a);
  shrinking.putNew("GAME.DAT", a.substr(1));
  RunResult refused = shrinking.build(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("GAME.DAT is shorter in the new release"), std::string::npos)
      << refused.err;
  EXPECT_EQ(namesIn(shrinking.outDir()), std::vector<std::string>{});
}

// A copy of a program whose delta decoder's mark is overwritten: a program
// built without the decoder, or from before delta bodies, as mkupgrade
// sees it.
std::string withoutMark(const std::string& program) {
  std::string bytes = readFileAt(program);
  for (size_t at = bytes.find(kDeltaReaderMark); at != std::string::npos;
       at = bytes.find(kDeltaReaderMark, at)) {
    bytes[at] = '#';
  }
  return bytes;
}

// Deltas go only to a program that carries the decoder's mark, whichever
// way it was chosen; another one gets the older kinds, as with --classic,
// and a file that shrinks is refused for it. inspect tells which.
TEST(MkupgradeDelta, DeltasGoOnlyToAProgramThatAppliesThem) {
  TempDir programs;
  ASSERT_NE(readFileAt(builtUpgradeBin()).find(kDeltaReaderMark), std::string::npos);
  programs.write("OLD.EXE", withoutMark(builtUpgradeBin()), 0755);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string program;  // for inspect
    bool deltas;
  };
  std::vector<Case> cases = {
      {"the build's own", {}, builtUpgradeBin(), true},
      {"--program without the mark", {"--program", programs.at("OLD.EXE")},
       programs.at("OLD.EXE"), false},
  };
  std::string windows = shippedProgramFor("windows-x86_64");
  if (!windows.empty()) {
    programs.write("WIN.EXE", withoutMark(windows), 0755);
    bool marked = readFileAt(windows).find(kDeltaReaderMark) != std::string::npos;
    cases.push_back({"the shipped Windows program", {"--target", "windows-x86_64"}, windows,
                     marked});
    cases.push_back({"a Windows --program without the mark",
                     {"--target", "windows-x86_64", "--program", programs.at("WIN.EXE")},
                     programs.at("WIN.EXE"), false});
    cases.push_back({"a Windows --program alone", {"--program", programs.at("WIN.EXE")},
                     programs.at("WIN.EXE"), false});
  }
  std::string a = randomBytes(30000, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace ws;
    ws.putOld("MOVED.DAT", a);
    ws.putNew("MOVED.DAT", "x" + a);
    BuildArgs args;
    args.extra = c.args;
    RunResult made = ws.build(args);
    ASSERT_EQ(made.status, 0) << made.err;
    if (c.deltas) {
      EXPECT_EQ(kindOf(made.out, "MOVED.DAT"), "delta") << made.out;
    } else {
      EXPECT_EQ(readFileAt(ws.outDir() + "/MOVED.PAT"), expectedPatch(a, "x" + a));
    }

    Workspace shrinking;
    shrinking.putOld("GAME.DAT", a);
    shrinking.putNew("GAME.DAT", a.substr(1));
    RunResult shrunk = shrinking.build(args);
    EXPECT_EQ(shrunk.status, c.deltas ? 0 : 1) << shrunk.err;
    if (!c.deltas) {
      EXPECT_NE(shrunk.err.find("GAME.DAT is shorter in the new release"), std::string::npos)
          << shrunk.err;
    }

    RunResult shown = runProgram(mkupgradeBin(), "/", {.args = {"inspect", c.program}});
    EXPECT_NE(shown.out.find(c.deltas ? "  patch bodies   XOR, change records and delta\n"
                                      : "  patch bodies   XOR and change records only"),
              std::string::npos)
        << shown.out;
  }
}

TEST(MkupgradeDelta, WarnsOfABodyLargerThanTheNewFile) {
  Workspace ws;
  ws.putOld("GAME.DAT", randomBytes(5000, 51));
  ws.putNew("GAME.DAT", "tiny");
  RunResult made = buildAndApply(ws);
  EXPECT_EQ(kindOf(made.out, "GAME.DAT"), "delta") << made.out;
  EXPECT_NE(made.err.find("warning: the patch data of GAME.DAT"), std::string::npos) << made.err;
}

TEST(MkupgradeDelta, InspectShowsTheDelta) {
  Workspace ws;
  std::string a = randomBytes(30000, 61);
  ws.putOld("GAME.DAT", a);
  ws.putNew("GAME.DAT", a.substr(0, 100) + "new bytes" + a.substr(100));
  ASSERT_EQ(ws.build().status, 0);
  RunOptions opt;
  opt.args = {"inspect", ws.outDir() + "/GAME.PAT"};
  RunResult r = runProgram(mkupgradeBin(), ws.root.path(), opt);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* field : {"\"QVD\\x00\"", "layout 1 (delta)", "steps", "gaps", "value runs",
                            "values", "inserts", "makes a file of 30009 bytes"}) {
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " in\n" << r.out;
  }
  // Cut short: inspect says where.
  std::string bytes = readFileAt(ws.outDir() + "/GAME.PAT");
  writeFileAt(ws.root.at("CUT.PAT"), bytes.substr(0, bytes.size() - 3));
  opt.args = {"inspect", ws.root.at("CUT.PAT")};
  r = runProgram(mkupgradeBin(), ws.root.path(), opt);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("DAMAGED"), std::string::npos) << r.out;
}

// Two builds of one C program, the second with one more line near the top
// of its code: everything after it moves, and the positional kinds have to
// carry most of the file.
TEST(MkupgradeDelta, RealBinariesCompiledHere) {
  TempDir src;
  std::string program;
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    std::string before = i == 0 ? std::string("1") : "f" + std::to_string(i - 1) + "(x - 1)";
    program += "int f" + n + "(int x) { return x * " + std::to_string(i * 7 + 3) + " + (x >> " +
               std::to_string(i % 5 + 1) + ") - " + before + "; }\n";
  }
  auto withMain = [](const std::string& first, const std::string& body) {
    return "#include <stdio.h>\nint first(int x) { return " + first + "; }\n" + body +
           "int main(int argc, char** argv) {\n"
           "  (void)argv;\n"
           "  printf(\"%d\\n\", f299(argc) + first(argc));\n"
           "  return 0;\n"
           "}\n";
  };
  // The one changed line makes the first function longer: all the code
  // after it moves, and with it every address that points past it.
  std::string v1 = withMain("x + 1", program);
  std::string v2 = withMain("x * x * 31 + (x >> 3) * 5 + 1", program);
  src.write("v1.c", v1);
  src.write("v2.c", v2);
  for (const char* v : {"v1", "v2"}) {
    RunOptions opt;
    opt.args = {"-O1", "-o", std::string(v) + ".bin", std::string(v) + ".c"};
    RunResult cc = runProgram("/usr/bin/gcc", src.path(), opt);
    ASSERT_EQ(cc.status, 0) << cc.err;
  }
  Workspace ws;
  std::string oldBin = src.read("v1.bin"), newBin = src.read("v2.bin");
  ASSERT_NE(oldBin, newBin);
  ws.putOld("PROGRAM", oldBin, 0755);
  ws.putNew("PROGRAM", newBin, 0755);
  RunResult made = buildAndApply(ws);
  EXPECT_EQ(kindOf(made.out, "PROGRAM"), "delta") << made.out;
  EXPECT_LT(patchSize(made.out, "PROGRAM"), static_cast<int64_t>(newBin.size()) / 5) << made.out;
}

// The delta maker reads the release files through views of the page cache;
// one that shrinks under it would end mkupgrade by SIGBUS, with no word of
// why. It ends with its text and status instead.
TEST(MkupgradeDelta, ViewOfAFileThatShrinksEndsWithAMessage) {
  TempDir dir;
  constexpr size_t kSize = 64 * 1024;
  dir.write("OLD.DAT", std::string(kSize, 'x'));
  const std::string path = dir.at("OLD.DAT");
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    endWhenViewBytesLost("the file shrank\n", 7);
    FileView view;
    std::string error;
    if (!viewFile(path, kSize, &view, &error)) _exit(3);
    if (truncate(path.c_str(), 0) != 0) _exit(4);
    volatile unsigned char lost = view.data[kSize - 1];
    static_cast<void>(lost);
    _exit(0);
  }
  close(err[1]);
  std::string text = readToEndAndClose(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(text, "the file shrank\n");
}

}  // namespace
