// Little-endian integers in the files' byte layouts: the one reader and
// writer of them for every format (description, patch data, journal).
// Pure; no bounds tests: the caller has the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The `count` bytes at p (at most 8), least significant first.
inline uint64_t loadLe(const unsigned char* p, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

inline uint16_t loadLe16(const unsigned char* p) { return static_cast<uint16_t>(loadLe(p, 2)); }
inline uint32_t loadLe32(const unsigned char* p) { return static_cast<uint32_t>(loadLe(p, 4)); }

// Stores the low `count` bytes of value at p, least significant first.
inline void storeLe(uint64_t value, int count, unsigned char* p) {
  for (int i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Appends the low `count` bytes of value, least significant first.
inline void appendLe(std::string* out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
