// CRC-32C: the known check value, and the instruction path equal to the
// tables on every length, alignment and split into pieces.
#include "patchdata/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(Crc32c, CheckValues) {
  EXPECT_EQ(crc32cUpdate(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32cUpdatePortable(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32cUpdate(0, "", 0), 0u);
  std::string zeros(32, '\0');
  EXPECT_EQ(crc32cUpdate(0, zeros.data(), zeros.size()), 0x8A9136AAu);
}

TEST(Crc32c, EveryPathAgreesWithTheTables) {
  std::mt19937 rng(11);
  std::string data(3 * 3 * 8192 + 3 * 256 + 77, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Lengths around each block size the instruction path changes at.
  for (size_t n : {0, 1, 7, 8, 9, 767, 768, 769, 24575, 24576, 24577, 25000}) {
    for (size_t at : {0, 1, 3}) {
      SCOPED_TRACE("length " + std::to_string(n) + " at " + std::to_string(at));
      uint32_t want = crc32cUpdatePortable(0, data.data() + at, n);
      EXPECT_EQ(crc32cUpdate(0, data.data() + at, n), want);
      // Fed in two pieces, split at random.
      size_t cut = n == 0 ? 0 : rng() % n;
      uint32_t first = crc32cUpdate(0, data.data() + at, cut);
      EXPECT_EQ(crc32cUpdate(first, data.data() + at + cut, n - cut), want);
      EXPECT_EQ(crc32cUpdatePortable(crc32cUpdatePortable(0, data.data() + at, cut),
                                     data.data() + at + cut, n - cut),
                want);
    }
  }
  uint32_t whole = crc32cUpdate(0, data.data(), data.size());
  EXPECT_EQ(whole, crc32cUpdatePortable(0, data.data(), data.size()));
}

TEST(Crc32c, JoinedPiecesEqualTheWhole) {
  std::mt19937 rng(12);
  std::string data(70000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t cut : {0, 1, 8, 4096, 65535, 69999, 70000}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    uint32_t a = crc32cUpdate(0, data.data(), cut);
    uint32_t b = crc32cUpdate(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32cJoin(a, b, static_cast<int64_t>(data.size() - cut)),
              crc32cUpdate(0, data.data(), data.size()));
  }
  // Lengths past 32 bits, where the powers of x repeat: a shift over
  // `big` bytes is two shifts over half of them.
  const int64_t big = int64_t{5} << 32;
  EXPECT_EQ(crc32cJoin(0x12345678u, 0, big),
            crc32cJoin(crc32cJoin(0x12345678u, 0, big / 2), 0, big / 2));
}

}  // namespace
