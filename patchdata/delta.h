// The delta body: the new file as a list of steps against the old one, each
// "move in the old file, add a stretch of old bytes to difference bytes,
// then insert new bytes". Three zstd frames follow the 270-byte prefix and
// a table of two sizes:
//
//   u32 controlBytes, u32 valueBytes   compressed sizes of the first two frames
//   control frame  per step: a zigzag varint move of the old position (which
//                  starts at 0), varint addLength, pairs (varint zeroRun,
//                  varint valueRun) that cover addLength exactly, varint
//                  insertLength; every step writes at least one byte
//   value frame    the nonzero-run difference bytes, added (mod 256) to old bytes
//   insert frame   the inserted new bytes; it ends the file
//
// A zero run copies old bytes as they are; a value run adds value bytes to
// them. The steps build exactly newSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/stream.h"

constexpr char kDeltaMagic[] = "QVD";  // and the NUL after it
constexpr uint16_t kDeltaLayout = 1;   // the header's mode field in a delta
constexpr size_t kDeltaTableSize = 8;
// Every frame is made with a window of at most 2 MiB, and a frame that asks
// for more is refused: three frames are decoded side by side, and their
// windows are most of the program's memory while it applies a delta.
constexpr int kDeltaWindowLog = 21;
// A varint holds at most 32 bits, in at most five bytes.
constexpr int kMaxVarintBytes = 5;

// What applying a delta body needs. `patch` stands just after the prefix;
// `advance(n)` is told of every n bytes written to `output`, in order.
struct DeltaJob {
  const char* targetName;
  const char* outputName;
  const char* patchName;
  ReadStream* patch;
  ReadStream* target;
  WriteStream* output;
  int64_t oldSize;
  int64_t newSize;
  std::function<void(int64_t)> advance;
};

// Writes the delta body's newSize bytes to the output, reading the old file
// where the steps say. On failure prints one line and returns false:
// "Unexpected EOF in %s" when the patch data file (or the old file) ends
// early, "%s is not a valid patch file" when the body is damaged, "Disk full
// writing %s" when a write fails, or the buffer message when memory is short.
bool writeDeltaBody(DeltaJob* job);

// Appends v as a varint (seven bits a byte, low bits first).
void appendVarint(uint32_t v, unsigned char* out, size_t* n);
// The zigzag form of a signed move, and back.
inline uint32_t zigzag(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline int32_t unzigzag(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
