// The patch data file: a 14-byte header, a 256-byte fingerprint of the old
// file, a body (XOR bytes or change records) and a tail of appended bytes
// stored XORed with 0xFE; or, under a magic of its own, the same header and
// fingerprint and a delta body (patchdata/delta.h) that makes the whole new
// file. Little-endian throughout. This header holds the
// one definition of each record and encoding, for the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes/little_endian.h"
#include "platform/stream.h"

constexpr char kPatchMagic[] = "QVZ";  // and the NUL after it
constexpr char kDeltaMagic[] = "QVD";  // and the NUL after it
constexpr uint16_t kDeltaLayout = 1;   // the mode field of a delta's header
constexpr size_t kPatchMagicSize = sizeof kPatchMagic;
// The header's fields: magic, oldSize (signed 32), newSize (signed 32),
// mode (16 bits), at these offsets.
constexpr size_t kOldSizeOffset = 4;
constexpr size_t kNewSizeOffset = 8;
constexpr size_t kModeOffset = 12;
constexpr size_t kPatchHeaderSize = 14;
constexpr size_t kFingerprintSize = 256;
constexpr size_t kPatchPrefixSize = kPatchHeaderSize + kFingerprintSize;
constexpr uint16_t kModeXor = 0;
constexpr uint16_t kModeRecords = 1;  // any nonzero value selects records
constexpr unsigned char kTailMask = 0xFE;
constexpr unsigned char kOffsetDelta16 = 0x00;
constexpr unsigned char kOffsetAbsolute = 0xFF;
constexpr int32_t kFirstPrevious = -1;  // previous position before record 1
constexpr int64_t kFingerprintDivisor = 257;
constexpr unsigned char kPastEndSample = 0xFF;

struct PatchHeader {
  unsigned char magic[kPatchMagicSize];
  int32_t oldSize;
  int32_t newSize;
  uint16_t mode;
};

struct Fingerprint {
  unsigned char bytes[kFingerprintSize];
};

struct ChangeRecord {
  int32_t offset;
  uint8_t value;
};

// Decodes the 14 header bytes field by field; tests nothing.
PatchHeader decodePatchHeader(const unsigned char bytes[kPatchHeaderSize]);
// True when the magic is "QVZ" as a C string (bytes 0-2 Q V Z, byte 3 NUL).
bool hasPatchMagic(const PatchHeader& header);
// True when the header announces a delta body: its magic and its layout.
bool isDeltaHeader(const PatchHeader& header);
void encodePatchHeader(const PatchHeader& header, unsigned char bytes[kPatchHeaderSize]);

// The offset of fingerprint sample j (0-255) in an old file of `size` bytes:
// 2 * j * (size / 257), in 64 bits. A sample at or past the end is 0xFF.
int64_t fingerprintOffset(int j, int64_t size);

// Appends one encoded change record, choosing the shortest offset code.
void encodeChangeRecord(int32_t previous, const ChangeRecord& record, std::string* out);

// The longest encoded change record: offset code, 32-bit position, value.
constexpr size_t kMaxChangeRecordSize = 6;
// Encodes one change record into out (kMaxChangeRecordSize bytes of room)
// with the shortest offset code; returns the count of bytes used (2, 4, 6).
size_t encodeChangeRecordTo(int32_t previous, const ChangeRecord& record,
                            unsigned char out[kMaxChangeRecordSize]);
// The count of bytes encodeChangeRecordTo uses for a record at `offset`.
inline size_t changeRecordSize(int32_t previous, int32_t offset) {
  int64_t delta = static_cast<int64_t>(offset) - previous;
  if (delta >= 1 && delta <= 0xFE) return 2;
  if (delta >= 0 && delta <= 0xFFFF) return 4;
  return kMaxChangeRecordSize;
}
// True when a pending record at `offset` is applied while patching: it lies
// ahead of the previous record's position and inside the old file. A record
// that is not applied ends the body (the closing record).
inline bool changeRecordApplies(int32_t previous, int32_t offset, int32_t oldSize) {
  return offset > previous && offset < oldSize;
}
// The fingerprint of an old file from a reader of its bytes: sample j is the
// byte at fingerprintOffset(j, size), or 0xFF at or past the end. `byteAt`
// returns the byte at an offset below size, or -1 when it cannot be read.
template <typename ByteAt>
bool computeFingerprint(int64_t size, ByteAt byteAt, Fingerprint* fingerprint) {
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    int64_t offset = fingerprintOffset(j, size);
    if (offset >= size) {
      fingerprint->bytes[j] = kPastEndSample;
      continue;
    }
    int b = byteAt(offset);
    if (b < 0) return false;
    fingerprint->bytes[j] = static_cast<unsigned char>(b);
  }
  return true;
}

// Signed 32-bit position arithmetic as the format defines it (wrapping).
inline int32_t addPosition(int32_t previous, uint32_t delta) {
  return static_cast<int32_t>(static_cast<uint32_t>(previous) + delta);
}

// Decodes one change record from bytes already in memory, as
// readChangeRecord does from a stream. Returns the count of bytes it took,
// or 0 when the n bytes end inside the record.
inline size_t decodeChangeRecord(const unsigned char* p, size_t n, int32_t previous,
                                 ChangeRecord* record) {
  if (n == 0) return 0;
  size_t used;
  if (p[0] == kOffsetDelta16) {
    if (n < 4) return 0;
    record->offset = addPosition(previous, loadLe16(p + 1));
    used = 3;
  } else if (p[0] == kOffsetAbsolute) {
    if (n < 6) return 0;
    record->offset = static_cast<int32_t>(loadLe32(p + 1));
    used = 5;
  } else {
    if (n < 2) return 0;
    record->offset = addPosition(previous, p[0]);
    used = 1;
  }
  record->value = p[used];
  return used + 1;
}

// Reads the header in one read of 14 bytes. Prints "Error reading %s\n" on a
// short read and "%s is not a valid patch file\n" on a wrong magic (either
// kind's is right).
bool readPatchHeader(ReadStream* in, const char* patchName, PatchHeader* header);
// Reads the 256 fingerprint bytes; prints "Error reading %s\n" when short.
bool readFingerprint(ReadStream* in, const char* patchName, Fingerprint* fingerprint);
// Reads an offset code and its extension; prints nothing.
bool readChangeOffset(ReadStream* in, int32_t previous, int32_t* position);
// Reads a whole change record; prints nothing (the caller reports it).
bool readChangeRecord(ReadStream* in, int32_t previous, ChangeRecord* record);
