// Upgrades made by mkupgrade from pairs of every shape, and from real
// binaries of this machine, applied by the real upgrade program: the
// result equals the new release byte for byte, and each patch data file is
// exactly what the harness's own encoders make with the smaller positional
// body, or a delta that is smaller still.
#include <gtest/gtest.h>

#include <random>

#include "tests/harness/workspace.h"

namespace {

constexpr char kChecksums[] = "UPG102.SUM";

// The new release as an upgraded directory holds it: with the checksum file
// the upgrade shipped, which stays, and which sha256sum accepts there.
std::map<std::string, std::string> newReleaseWithChecksums(const Workspace& ws,
                                                           const TempDir& installed) {
  auto expected = snapshotOf(ws.newDir());
  if (ws.root.exists(std::string("out/") + kChecksums)) {
    expected[kChecksums] = readFileAt(ws.outDir() + "/" + kChecksums);
    RunResult check = runProgram("/usr/bin/sha256sum", installed.path(),
                                 {.args = {"-c", "--strict", kChecksums}});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  return expected;
}

struct Shape {
  const char* name;
  std::string oldData, newData;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Changes the byte at each position to another value.
std::string changedAt(std::string data, const std::vector<size_t>& positions) {
  for (size_t p : positions) data[p] = static_cast<char>(data[p] ^ 0x5A);
  return data;
}

std::vector<size_t> every(size_t start, size_t step, size_t limit) {
  std::vector<size_t> v;
  for (size_t p = start; p < limit; p += step) v.push_back(p);
  return v;
}

std::vector<Shape> shapes() {
  std::mt19937 rng(20261222);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<Shape> v;
  v.push_back({"both empty", "", ""});
  v.push_back({"empty grows", "", random(3)});
  v.push_back({"one byte", "a", "b"});
  std::string same = random(5000);
  v.push_back({"equal", same, same});
  std::string base = random(100000);
  std::vector<size_t> sparse;
  for (int i = 0; i < 25; ++i) sparse.push_back(rng() % base.size());
  v.push_back({"sparse", base, changedAt(base, sparse)});
  std::string dense = random(10000);
  std::string denseNew = dense;
  for (size_t i = 0; i < denseNew.size(); ++i) {
    if (rng() % 10 < 7) denseNew[i] = static_cast<char>(denseNew[i] + 1);
  }
  v.push_back({"dense", dense, denseNew});
  v.push_back({"half changed, every other byte", random(4000), ""});
  v.back().newData = changedAt(v.back().oldData, every(0, 2, 4000));
  v.push_back({"tie goes to XOR", "abcdef", changedAt("abcdef", {0, 2})});
  v.push_back({"254 apart", base, changedAt(base, every(7, 254, base.size()))});
  v.push_back({"255 apart", base, changedAt(base, every(7, 255, base.size()))});
  v.push_back({"256 apart", base, changedAt(base, every(7, 256, base.size()))});
  std::string big = random(300000);
  v.push_back({"65535 apart", big, changedAt(big, every(3, 65535, big.size()))});
  v.push_back({"65536 apart", big, changedAt(big, every(3, 65536, big.size()))});
  v.push_back({"first byte", base, changedAt(base, {0})});
  v.push_back({"last byte", base, changedAt(base, {base.size() - 1})});
  std::string tailed = random(1000);
  v.push_back({"tail only", tailed, tailed + random(500)});
  v.push_back({"tail of 8193", tailed, tailed + random(8193)});
  v.push_back({"changes and tail", base, changedAt(base, {5, 99999}) + random(77)});
  v.push_back({"bytes 0xFE in the tail", "x", std::string("x") + "\xFE\x00\x01" + "\xFF"});
  return v;
}

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, AppliesByteExactlyWithTheSmallerBody) {
  const Shape& s = GetParam();
  Workspace ws;
  ws.putOld("DATA.BIN", s.oldData);
  ws.putNew("DATA.BIN", s.newData);
  ws.putBoth("KEEP.TXT", "unchanged\n");
  RunResult built = ws.build();
  ASSERT_EQ(built.status, 0) << built.err;
  bool changes = s.oldData != s.newData;
  ASSERT_EQ(ws.root.exists("out/DATA.PAT"), changes);
  ASSERT_EQ(ws.root.exists(std::string("out/") + kChecksums), changes);
  if (changes) {
    std::string expected = expectedPatch(s.oldData, s.newData);
    std::string got = readFileAt(ws.outDir() + "/DATA.PAT");
    if (got.compare(0, 4, std::string("QVD\0", 4)) == 0) {
      EXPECT_LT(got.size(), expected.size()) << "a delta, though no smaller";
    } else {
      EXPECT_EQ(firstDifference({{"DATA.PAT", got}}, {{"DATA.PAT", expected}}), "");
    }
  }
  EXPECT_FALSE(ws.root.exists("out/KEEP.PAT"));

  TempDir installed;
  RunResult r = ws.apply(installed);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(firstDifference(installed.snapshot(), newReleaseWithChecksums(ws, installed)), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return testNameOf(info.param.name);
                         });

// Several files in one upgrade, in either letter case, with a bug-fix list:
// every one is replaced, the list stays, the patch material goes.
TEST(RoundTripRelease, SeveralFilesAndTheBugList) {
  Workspace ws;
  std::string prog = randomBytes(200000, 1);
  ws.putOld("GAME.EXE", prog, 0755);
  ws.putNew("GAME.EXE", changedAt(prog, every(11, 9000, prog.size())), 0755);
  ws.putOld("levels.dat", randomBytes(3000, 2));
  ws.putNew("levels.dat", randomBytes(3000, 2) + randomBytes(9000, 3));
  ws.putBoth("CONFIG.INI", "a=1\n");
  ws.root.write("bugs.txt", "1. fixed\n2. fixed too\n");
  makeDirectory(ws.outDir());  // an empty --out is filled file by file
  BuildArgs a;
  a.extra = {"--bug-list", "bugs.txt"};
  RunResult built = ws.build(a);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(namesIn(ws.outDir()), (std::vector<std::string>{"GAME.PAT", "LEVELS.PAT", "UPG102.DOC",
                                                            "UPG102.EXE", "UPG102.PDF",
                                                            "UPG102.SUM"}));
  TempDir installed;
  RunResult r = ws.apply(installed);
  ASSERT_EQ(r.status, 0) << r.out;
  auto expected = newReleaseWithChecksums(ws, installed);
  expected["UPG102.DOC"] = "1. fixed\r\n2. fixed too\r\n";
  EXPECT_EQ(firstDifference(installed.snapshot(), expected), "");
}

// Real programs of this machine, changed in place at scattered places, one
// with a dense stretch, and grown by appended data.
TEST(RoundTripRelease, RealBinariesFromUsrBin) {
  const char* candidates[] = {"/usr/bin/ls", "/usr/bin/cp", "/usr/bin/bash", "/usr/bin/tar",
                              "/usr/bin/cmake"};
  Workspace ws;
  std::mt19937 rng(7);
  int used = 0;
  for (const char* path : candidates) {
    std::string data = readFileAt(path);
    if (data.empty() || data.size() > 16 * 1024 * 1024) continue;
    std::string name = "BIN" + std::to_string(used++) + ".EXE";
    std::string next = data;
    for (int i = 0; i < 300; ++i) next[rng() % next.size()] = static_cast<char>(rng());
    if (used % 2 == 0) {
      size_t at = next.size() / 3;
      for (size_t i = 0; i < 70000 && at + i < next.size(); ++i) next[at + i] ^= '\x33';
    }
    next += randomBytes(12345, static_cast<uint32_t>(used));
    ws.putOld(name, data, 0755);
    ws.putNew(name, next, 0755);
  }
  ASSERT_GE(used, 2);
  RunResult built = ws.build();
  ASSERT_EQ(built.status, 0) << built.err;
  TempDir installed;
  RunResult r = ws.apply(installed);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(firstDifference(installed.snapshot(), newReleaseWithChecksums(ws, installed)), "");
}

// A product name and a bug-fix list in UTF-8 reach the screen right in a
// UTF-8 locale: converted to code page 437 on the way in, and back out.
TEST(RoundTripRelease, Utf8ProductNameAndBugList) {
  Workspace ws;
  ws.putOld("A.TXT", "old");
  ws.putNew("A.TXT", "new text");
  std::string list = "Fehler behoben: Größe, Café, Niño\n╔════╗\n║ ok ║\n╚════╝\n";
  ws.root.write("bugs.txt", "\xEF\xBB\xBF" + list);  // a byte order mark is dropped
  BuildArgs a;
  a.product = "Café Straße ─ Übung";
  a.extra = {"--bug-list", "bugs.txt"};
  a.utf8 = true;
  RunResult built = ws.build(a);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(readFileAt(ws.outDir() + "/UPG102.DOC"),
            "Fehler behoben: Gr\x94\xE1" "e, Caf\x82, Ni\xA4o\r\n"
            "\xC9\xCD\xCD\xCD\xCD\xBB\r\n\xBA ok \xBA\r\n\xC8\xCD\xCD\xCD\xCD\xBC\r\n");

  TempDir installed;
  RunOptions opt;
  opt.utf8 = true;
  opt.input = "\r";  // Enter at the offer; the end of input leaves the pager
  RunResult r = ws.apply(installed, opt);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Café Straße ─ Übung v.1.01 to v.1.02"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Fehler behoben: Größe, Café, Niño\n╔════╗\n║ ok ║\n╚════╝\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
