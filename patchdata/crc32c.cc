#include "patchdata/crc32c.h"

#include <array>
#include <cstring>

#include "bytes/little_endian.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

// Every function here works on the raw register, the checksum's complement:
// the checksum of a piece is the register after it, started from the
// complement of the checksum before it.

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected
constexpr int kSlices = 8;                     // bytes the portable loop takes at once

using Table = std::array<std::array<uint32_t, 256>, kSlices>;

// table[0] is the classic byte table; table[k][b] is the register after b
// followed by k zero bytes, so that eight bytes are folded in one step.
constexpr Table makeTables() {
  Table t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    t[0][b] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = t[0][t[k - 1][b] & 0xFF] ^ (t[k - 1][b] >> 8);
  }
  return t;
}

constexpr Table kTables = makeTables();

uint32_t portableRegister(uint32_t r, const unsigned char* p, size_t n) {
  for (; n >= kSlices; n -= kSlices, p += kSlices) {
    uint32_t lo = loadLe32(p) ^ r;
    uint32_t hi = loadLe32(p + 4);
    r = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) r = kTables[0][(r ^ *p) & 0xFF] ^ (r >> 8);
  return r;
}

#if defined(__x86_64__) || (defined(__aarch64__) && defined(__ARM_FEATURE_CRC32))

// The instruction takes several cycles per word but can start one each
// cycle: three independent streams over three neighbouring blocks keep it
// busy, and their registers are joined by shifting the earlier ones over
// the later blocks' length, a linear map kept as four byte tables.
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;
constexpr int kStreams = 3;

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

// A linear map of the register, as the images of its 32 single bits.
using BitMap = std::array<uint32_t, 32>;

constexpr uint32_t applyMap(const BitMap& m, uint32_t r) {
  uint32_t v = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if (r & (1u << bit)) v ^= m[bit];
  }
  return v;
}

constexpr BitMap composeMaps(const BitMap& outer, const BitMap& inner) {
  BitMap m{};
  for (int bit = 0; bit < 32; ++bit) m[bit] = applyMap(outer, inner[bit]);
  return m;
}

// The register that `r` becomes after `len` zero bytes: the one-byte map
// raised to the len-th power by squaring (a byte at a time would take more
// steps than a compiler allows a constant expression), then combined per
// byte of the register.
constexpr ShiftTable makeShift(size_t len) {
  BitMap oneByte{};
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t r = 1u << bit;
    oneByte[bit] = kTables[0][r & 0xFF] ^ (r >> 8);
  }
  BitMap image{};
  for (int bit = 0; bit < 32; ++bit) image[bit] = 1u << bit;
  for (BitMap power = oneByte; len > 0; len >>= 1, power = composeMaps(power, power)) {
    if (len & 1) image = composeMaps(power, image);
  }
  ShiftTable t{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = applyMap(image, b << (8 * k));
  }
  return t;
}

constexpr ShiftTable kShiftLong = makeShift(kLongBlock);
constexpr ShiftTable kShiftShort = makeShift(kShortBlock);

uint32_t shift(const ShiftTable& t, uint32_t r) {
  return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
}

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);  // little-endian on both processors
  return v;
}

#if defined(__x86_64__)
#define UPKIT_CRC_TARGET __attribute__((target("sse4.2")))
UPKIT_CRC_TARGET inline uint32_t step64(uint32_t r, uint64_t v) {
  return static_cast<uint32_t>(_mm_crc32_u64(r, v));
}
UPKIT_CRC_TARGET inline uint32_t step8(uint32_t r, unsigned char v) { return _mm_crc32_u8(r, v); }
#else
#define UPKIT_CRC_TARGET
inline uint32_t step64(uint32_t r, uint64_t v) { return __crc32cd(r, v); }
inline uint32_t step8(uint32_t r, unsigned char v) { return __crc32cb(r, v); }
#endif

// Three blocks of `block` bytes from p, joined into r.
UPKIT_CRC_TARGET uint32_t threeBlocks(uint32_t r, const unsigned char* p, size_t block,
                                      const ShiftTable& over) {
  uint32_t r1 = 0, r2 = 0;
  for (size_t i = 0; i < block; i += 8) {
    r = step64(r, load64(p + i));
    r1 = step64(r1, load64(p + block + i));
    r2 = step64(r2, load64(p + 2 * block + i));
  }
  r = shift(over, r) ^ r1;
  return shift(over, r) ^ r2;
}

UPKIT_CRC_TARGET uint32_t hardwareRegister(uint32_t r, const unsigned char* p, size_t n) {
  for (; n >= kStreams * kLongBlock; n -= kStreams * kLongBlock, p += kStreams * kLongBlock) {
    r = threeBlocks(r, p, kLongBlock, kShiftLong);
  }
  for (; n >= kStreams * kShortBlock; n -= kStreams * kShortBlock, p += kStreams * kShortBlock) {
    r = threeBlocks(r, p, kShortBlock, kShiftShort);
  }
  for (; n >= 8; n -= 8, p += 8) r = step64(r, load64(p));
  for (; n > 0; --n, ++p) r = step8(r, *p);
  return r;
}

bool haveInstruction() {
#if defined(__x86_64__)
  // The shipped program must also run on x86-64 processors without SSE4.2.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return true;
#endif
}

#endif

// Polynomials over GF(2) of degree below 32, in the register's reflected
// order (the top bit is x^0), multiplied modulo the checksum's polynomial.
constexpr uint32_t kOne = 1u << 31;

constexpr uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x to the power 2^k modulo the polynomial; the powers repeat after 32.
constexpr int kPowerTerms = 32;
using PowerTable = std::array<uint32_t, kPowerTerms>;

constexpr PowerTable makePowers() {
  PowerTable t{};
  t[0] = kOne >> 1;  // x
  for (int k = 1; k < kPowerTerms; ++k) t[k] = multiplyModP(t[k - 1], t[k - 1]);
  return t;
}

constexpr PowerTable kPowers = makePowers();

// x^(8 n) modulo the polynomial: what a checksum is multiplied by when n
// bytes follow it.
uint32_t powerForBytes(int64_t n) {
  constexpr int kBitsPerByteLog = 3;
  uint32_t p = kOne;
  for (int k = kBitsPerByteLog; n > 0; n >>= 1, ++k) {
    if (n & 1) p = multiplyModP(kPowers[k % kPowerTerms], p);
  }
  return p;
}

using RegisterFunction = uint32_t (*)(uint32_t, const unsigned char*, size_t);

RegisterFunction chooseRegisterFunction() {
#if defined(__x86_64__) || (defined(__aarch64__) && defined(__ARM_FEATURE_CRC32))
  if (haveInstruction()) return hardwareRegister;
#endif
  return portableRegister;
}

}  // namespace

uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t n) {
  static const RegisterFunction kRegister = chooseRegisterFunction();
  return ~kRegister(~crc, static_cast<const unsigned char*>(data), n);
}

uint32_t crc32cUpdatePortable(uint32_t crc, const void* data, size_t n) {
  return ~portableRegister(~crc, static_cast<const unsigned char*>(data), n);
}

uint32_t crc32cJoin(uint32_t crcA, uint32_t crcB, int64_t lengthB) {
  // The complements at both ends cancel out: what is left of A is shifted
  // over B's bytes as zeros.
  return multiplyModP(powerForBytes(lengthB), crcA) ^ crcB;
}
