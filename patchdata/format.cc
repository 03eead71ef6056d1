/*
 * Converts the patch file's header and change records between bytes and structs, and reads the
 * header and fingerprint from a stream. On a stream the calls follow the file's order: header,
 * fingerprint, then the body. Change records form a chain: each offset is coded against the
 * position before it, which the caller passes in as `previous`, so writer and reader must carry
 * the same value. No state is kept here between calls.
 */
#include "patchdata/format.h"

#include <string.h>

#include "bytes/little_endian.h"
#include "messages/messages.h"
#include "platform/console.h"
#include "platform/failure.h"

PatchHeader decodePatchHeader(const unsigned char bytes[kPatchHeaderSize]) {
  PatchHeader h;
  memcpy(h.magic, bytes, kPatchMagicSize);
  h.oldSize = static_cast<int32_t>(loadLe32(bytes + kOldSizeOffset));
  h.newSize = static_cast<int32_t>(loadLe32(bytes + kNewSizeOffset));
  h.mode = loadLe16(bytes + kModeOffset);
  return h;
}

bool hasPatchMagic(const PatchHeader& header) {
  return memcmp(header.magic, kPatchMagic, sizeof kPatchMagic) == 0;
}

bool isDeltaHeader(const PatchHeader& header) {
  // The mode field doubles as the layout number, so a delta magic with another layout is refused
  // by readPatchHeader.
  return memcmp(header.magic, kDeltaMagic, sizeof kDeltaMagic) == 0 &&
         header.mode == kDeltaLayout;
}

void encodePatchHeader(const PatchHeader& header, unsigned char bytes[kPatchHeaderSize]) {
  memcpy(bytes, header.magic, kPatchMagicSize);
  storeLe(static_cast<uint32_t>(header.oldSize), 4, bytes + kOldSizeOffset);
  storeLe(static_cast<uint32_t>(header.newSize), 4, bytes + kNewSizeOffset);
  storeLe(header.mode, 2, bytes + kModeOffset);
}

int64_t fingerprintOffset(int j, int64_t size) {
  // The division rounds down: for size 1000 the step is 3, so sample 166 reads offset 996 and
  // sample 167, at 1002, is already past the end. Below 257 bytes the step is 0 and every offset
  // is 0.
  int64_t step = size / kFingerprintDivisor;
  return 2 * static_cast<int64_t>(j) * step;
}

size_t encodeChangeRecordTo(int32_t previous, const ChangeRecord& record,
                            unsigned char out[kMaxChangeRecordSize]) {
  size_t n = 0;
  // Widened first, since the difference of two 32-bit positions can overflow 32 bits.
  int64_t delta = static_cast<int64_t>(record.offset) - previous;
  // A delta of 1 to 0xFE is its own code; 0x00 and 0xFF are taken as markers. From previous 100,
  // offset 355 (delta 255) therefore becomes 00 FF 00 and the value.
  if (delta >= 1 && delta <= 0xFE) {
    out[n++] = static_cast<unsigned char>(delta);
  } else if (delta >= 0 && delta <= 0xFFFF) {
    out[n++] = kOffsetDelta16;
    storeLe(static_cast<uint64_t>(delta), 2, out + n);
    n += 2;
  } else {
    // Reached by moves backwards or beyond 65535; the position itself is stored, not the delta.
    out[n++] = kOffsetAbsolute;
    storeLe(static_cast<uint32_t>(record.offset), 4, out + n);
    n += 4;
  }
  out[n++] = record.value;
  return n;
}

void encodeChangeRecord(int32_t previous, const ChangeRecord& record, std::string* out) {
  unsigned char bytes[kMaxChangeRecordSize];
  size_t n = encodeChangeRecordTo(previous, record, bytes);
  out->append(reinterpret_cast<const char*>(bytes), n);
}

bool readPatchHeader(ReadStream* in, const char* patchName, PatchHeader* header) {
  unsigned char bytes[kPatchHeaderSize];
  if (readBlock(in, bytes, sizeof bytes) != sizeof bytes) {
    consolePrintf(MSG_ERROR_READING, patchName);
    if (readFailed(in)) consoleErrorPrintf(MSG_REASON, patchName, failureReason().c_str());
    return false;
  }
  *header = decodePatchHeader(bytes);
  if (!hasPatchMagic(*header) && !isDeltaHeader(*header)) {
    consolePrintf(MSG_NOT_PATCH_FILE, patchName);
    return false;
  }
  return true;
}

bool readFingerprint(ReadStream* in, const char* patchName, Fingerprint* fingerprint) {
  if (readBlock(in, fingerprint->bytes, kFingerprintSize) != kFingerprintSize) {
    consolePrintf(MSG_ERROR_READING, patchName);
    if (readFailed(in)) consoleErrorPrintf(MSG_REASON, patchName, failureReason().c_str());
    return false;
  }
  return true;
}

// The position is not range-checked; changeRecordApplies decides whether it is usable.
bool readChangeOffset(ReadStream* in, int32_t previous, int32_t* position) {
  int code = readByte(in);
  if (code < 0) return false;
  if (code == kOffsetDelta16) {
    unsigned char d[2];
    if (readBlock(in, d, 2) != 2) return false;
    *position = addPosition(previous, loadLe16(d));
  } else if (code == kOffsetAbsolute) {
    unsigned char p[4];
    if (readBlock(in, p, 4) != 4) return false;
    *position = static_cast<int32_t>(loadLe32(p));
  } else {
    *position = addPosition(previous, static_cast<uint32_t>(code));
  }
  return true;
}

bool readChangeRecord(ReadStream* in, int32_t previous, ChangeRecord* record) {
  int32_t position;
  if (!readChangeOffset(in, previous, &position)) return false;
  int value = readByte(in);
  if (value < 0) return false;
  // Stored only once both parts are read, so a failure leaves `record` untouched.
  record->offset = position;
  record->value = static_cast<uint8_t>(value);
  return true;
}
