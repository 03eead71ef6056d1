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

}  // namespace
