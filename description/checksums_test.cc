// The checksum file's parser and writer, on texts held in memory.
#include "description/checksums.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// The order matters to the tests below: GAME.EXE is entry 0 and README.TXT entry 1. The other
// fields stay zero, as the parser and the writer use only the target names.
UpgradeInfo twoTargets() {
  UpgradeInfo info{};
  FileEntry a{}, b{};
  strcpy(a.targetName, "GAME.EXE");
  strcpy(b.targetName, "README.TXT");
  info.entries = {a, b};
  return info;
}

// One repeated digit makes digests easy to tell apart: hexOf('2') is 64 twos and parses to 32
// bytes of 0x22.
std::string hexOf(char digit) { return std::string(kSha256HexSize, digit); }

std::string line(const std::string& hex, const std::string& name, bool old = false) {
  return (old ? std::string(kOldChecksumPrefix) : std::string()) + hex + "  " + name + "\n";
}

const std::string kKind = std::string(kChecksumKindLine) + "\n";

// Goes first through encodeChecksums and back, then parses a text put together by hand in the
// looser forms.
TEST(ChecksumText, ParsesWhatItWritesAndWhatSha256sumWrites) {
  UpgradeInfo info = twoTargets();
  std::vector<EntryChecksums> sums(2);
  // Different patterns would expose a swap of old and new or of the two entries. sums[1].newSum
  // stays all zeros, which shows that a zero digest in the file still counts as present.
  for (size_t i = 0; i < kSha256Size; ++i) {
    sums[0].oldSum.bytes[i] = static_cast<unsigned char>(i);
    sums[0].newSum.bytes[i] = static_cast<unsigned char>(0xF0 + i % 16);
    sums[1].oldSum.bytes[i] = static_cast<unsigned char>(0xAB);
  }
  std::string text = encodeChecksums(info, sums);
  EXPECT_EQ(text.substr(0, kKind.size()), kKind);
  EXPECT_NE(text.find("#old 000102030405060708090a0b0c0d0e0f"), std::string::npos);
  ChecksumList list;
  ChecksumProblem problem;
  ASSERT_TRUE(parseChecksums(text, info, &list, &problem));
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].oldSum, sums[0].oldSum);
  EXPECT_EQ(list.entries[0].newSum, sums[0].newSum);
  EXPECT_EQ(list.entries[1].oldSum, sums[1].oldSum);
  EXPECT_EQ(list.entries[1].newSum, sums[1].newSum);
  // Ties the writer to the limit that loadChecksums applies: this text has 20 + 80 + 75 + 82 + 77
  // = 334 bytes, against a limit of 1332.
  EXPECT_LE(text.size(), maxChecksumFileSize(2));

  // The forms sha256sum also writes or reads: binary marker, upper-case
  // hex, other letter case in names, CR LF line ends, no final line end,
  // lines in any order.
  std::string other = std::string(kChecksumKindLine) + "\r\n" +
                      hexOf('B') + " *readme.txt\r\n" + line(hexOf('a'), "game.exe", true) +
                      line(hexOf('3'), "README.TXT", true) + line(hexOf('2'), "GAME.EXE");
  // Drops the last LF, so GAME.EXE's new checksum ends with the text itself.
  other.pop_back();
  ASSERT_TRUE(parseChecksums(other, info, &list, &problem)) << static_cast<int>(problem.fault);
  Sha256Digest b;
  ASSERT_TRUE(parseDigestHex(hexOf('b').data(), kSha256HexSize, &b));
  // README.TXT's new checksum came first in the text and in upper-case digits, yet must land in
  // entry 1 and equal the digest parsed from lower case.
  EXPECT_EQ(list.entries[1].newSum, b);
}

TEST(ChecksumText, RefusesEveryDamageWithItsFaultLineAndName) {
  const std::string g1 = line(hexOf('1'), "GAME.EXE", true), g2 = line(hexOf('2'), "GAME.EXE");
  const std::string r1 = line(hexOf('3'), "README.TXT", true), r2 = line(hexOf('4'), "README.TXT");
  struct Case {
    const char* what;
    std::string text;
    ChecksumFault fault;
    int line;
    const char* name;
  } cases[] = {
      {"empty", "", ChecksumFault::NotChecksumFile, 1, ""},
      {"no kind line", g1 + g2 + r1 + r2, ChecksumFault::NotChecksumFile, 1, ""},
      {"another version", "# upkit checksums 2\n" + g1 + g2 + r1 + r2,
       ChecksumFault::NotChecksumFile, 1, ""},
      {"a description file", "u1\x10\x00\x00\x00Demo", ChecksumFault::NotChecksumFile, 1, ""},
      {"short digest", kKind + g1 + hexOf('2').substr(1) + "  GAME.EXE\n" + r1 + r2,
       ChecksumFault::DamagedLine, 3, ""},
      {"not hex", kKind + g1 + g2 + "#old " + hexOf('x') + "  README.TXT\n" + r2,
       ChecksumFault::DamagedLine, 4, ""},
      {"one blank", kKind + g1 + hexOf('2') + " GAME.EXE\n" + r1 + r2, ChecksumFault::DamagedLine,
       3, ""},
      {"no name", kKind + g1 + hexOf('2') + "  \n" + r1 + r2, ChecksumFault::DamagedLine, 3, ""},
      {"blank line", kKind + g1 + g2 + "\n" + r1 + r2, ChecksumFault::DamagedLine, 4, ""},
      {"other comment", kKind + "# made by hand\n" + g1 + g2 + r1 + r2, ChecksumFault::DamagedLine,
       2, ""},
      {"control byte in name", kKind + g1 + g2 + r1 + hexOf('4') + "  READ\x1b.TXT\n",
       ChecksumFault::DamagedLine, 5, ""},
      {"unknown name", kKind + g1 + g2 + line(hexOf('5'), "SAVE.DAT") + r1 + r2,
       ChecksumFault::UnknownName, 4, "SAVE.DAT"},
      {"new twice", kKind + g1 + g2 + r1 + r2 + line(hexOf('6'), "game.exe"),
       ChecksumFault::Twice, 6, "game.exe"},
      {"old twice", kKind + g1 + g1 + g2 + r1 + r2, ChecksumFault::Twice, 3, "GAME.EXE"},
      {"old missing", kKind + g1 + g2 + r2, ChecksumFault::Missing, 0, "README.TXT"},
      {"new missing", kKind + g1 + r1 + r2, ChecksumFault::Missing, 0, "GAME.EXE"},
      {"kind line only", kKind, ChecksumFault::Missing, 0, "GAME.EXE"},
  };
  UpgradeInfo info = twoTargets();
  for (const Case& c : cases) {
    // A fresh list for each case lets the last check below show that a failed parse stores no
    // entries, even when good lines came before the fault.
    ChecksumList list;
    ChecksumProblem problem;
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and c.what tells
    // which case it was.
    EXPECT_FALSE(parseChecksums(c.text, info, &list, &problem)) << c.what;
    EXPECT_EQ(problem.fault, c.fault) << c.what;
    EXPECT_EQ(problem.line, c.line) << c.what;
    EXPECT_EQ(problem.name, c.name) << c.what;
    EXPECT_TRUE(list.entries.empty()) << c.what;
  }
}

TEST(ChecksumText, DigestHexRoundTripsAndRefusesOtherLengths) {
  Sha256Digest d;
  // The values wrap at 256: i = 7 gives 264, stored as 8. As 37 is odd, all 32 bytes differ, so a
  // byte or digit put in the wrong place would show.
  for (size_t i = 0; i < kSha256Size; ++i) d.bytes[i] = static_cast<unsigned char>(i * 37 + 5);
  std::string hex = digestHex(d);
  EXPECT_EQ(hex.size(), kSha256HexSize);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  Sha256Digest back;
  ASSERT_TRUE(parseDigestHex(hex.data(), hex.size(), &back));
  EXPECT_EQ(back, d);
  // 63 valid digits must still be refused, since the length is tested before any digit is read.
  EXPECT_FALSE(parseDigestHex(hex.data(), hex.size() - 1, &back));
}

}  // namespace
