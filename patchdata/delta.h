// The delta body: the new file as a list of steps against the old one, each
// "move in the old file, add a stretch of old bytes to difference bytes,
// then insert new bytes". Five zstd frames follow the 270-byte prefix and a
// table of the compressed sizes of the first four (u32 each):
//
//   steps       per step: a zigzag varint move of the old position (which
//               starts at 0), varint addLength, varint insertLength; every
//               step writes at least one byte
//   gaps        the added stretches of all steps, one after the other, as
//   value runs  pairs of runs: a run of old bytes kept as they are, then a
//               run of old bytes plus value bytes. The gap frame holds the
//               distance from the start of the previous pair's value run to
//               the start of this one's (the previous value run plus this
//               zero run; the first pair's previous run is empty), which
//               repeats where changes come at a fixed stride. Each number is
//               a count of 255 bytes plus a last byte below 255. A pair may
//               reach over several steps.
//   values      the difference bytes, added (mod 256) to old bytes
//   inserts     the inserted new bytes; this frame ends the file
//
// Each kind of number has a frame of its own because that is what makes the
// frames compress well. The steps build exactly newSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "patchdata/format.h"
#include "platform/stream.h"

struct HashPipeline;
struct RunSums;

enum DeltaFrame { kStepFrame, kGapFrame, kValueRunFrame, kValueFrame, kInsertFrame };
constexpr int kDeltaFrames = 5;
constexpr size_t kDeltaTableSize = 4 * (kDeltaFrames - 1);
constexpr unsigned char kRunContinues = 0xFF;  // a run length byte that adds 255
// Every frame is made with a window of at most 2 MiB (the small frames of
// numbers 1 MiB), and a frame that asks for more is refused: the frames are
// decoded side by side, and their windows are most of the program's memory
// while it applies a delta.
constexpr int kDeltaWindowLog = 21;
constexpr int kDeltaNumberWindowLog = 20;
// A varint holds at most 32 bits, in at most five bytes.
constexpr int kMaxVarintBytes = 5;

// An upgrade program that applies delta bodies carries this text in its
// file, and mkupgrade makes delta bodies only for a program that does: one
// built without the decoder, or from before it, gets the older kinds. The
// decoder alone defines it (so that nothing else puts it in a program); it
// names the layout of kDeltaLayout, and changes with it.
extern const char kDeltaReaderMark[];

// What a body held and, when it failed, where: for `mkupgrade inspect`.
struct DeltaStats {
  int64_t steps = 0;
  int64_t addedBytes = 0;     // made from old bytes
  int64_t changedBytes = 0;   // of those, the ones a value byte changed
  int64_t insertedBytes = 0;  // taken from the insert frame
  int64_t frameBytes[kDeltaFrames] = {};  // each frame's compressed size
  int failedFrame = -1;       // the DeltaFrame a failure was met in, or -1
  const char* problem = "";   // what was wrong, in a few words
};

// What applying a delta body needs. `patch` stands just after the prefix
// (`patchName` opens the same file again for the later frames). The bytes
// go to `output` in order; without an output they go to `check` instead,
// a run at a time, which may stop the work by returning false. `advance(n)`
// is told of every n bytes made, after they went out. Without a target the
// body is only walked, old bytes reading as zeros: a look at the body alone.
// With readOldWhole the target is read from its start without a hole (a
// move forward past the bytes read so far reads the bytes between), so that
// a tap on it sees every old byte up to oldReadEnd, each at least once; the
// caller reads on from oldReadEnd for the rest of the file. Long unchanged
// runs whose old and new offsets lie alike within a block are shared with
// the old file where the output's file system allows (patchdata/
// shared_runs.h); every byte of the output, shared or not, goes into `sums`
// and, with `hashing`, to the output's lane.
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
  std::function<bool(const unsigned char*, size_t)> check;
  DeltaStats* stats = nullptr;  // filled in when given
  bool readOldWhole = false;
  int64_t oldReadEnd = 0;       // set: the end of the furthest old bytes read
  RunSums* sums = nullptr;      // the output's CRC-32C, when given
  HashPipeline* hashing = nullptr;  // takes the output's checksum, when given
};

enum class DeltaResult {
  kDone,
  kPatchEnded,   // the patch data file ends early
  kDamaged,      // the body contradicts itself or its header
  kTargetEnded,  // the old file ends early or cannot be read
  kWriteFailed,
  kNoMemory,
  kCheckFailed,  // `check` returned false
  kInterrupted,  // an ending signal came while the output was written
};

// Makes the new file's newSize bytes from the body and the old file,
// reading the old file only where the steps point (and, with readOldWhole,
// the bytes between). Prints nothing.
DeltaResult decodeDelta(DeltaJob* job);

// decodeDelta for the patching phase; on failure prints one line:
// "Unexpected EOF in %s" naming the patch data file (or the old file) that
// ends early, "%s is not a valid patch file" for a damaged body, "Disk full
// writing %s" when a write fails (and the system's reason on the error
// stream), or the buffer message; nothing when an ending signal stopped it.
bool writeDeltaBody(DeltaJob* job);

// The frames' names, for showing them.
const char* deltaFrameName(int frame);

// Appends v as a varint (seven bits a byte, low bits first).
void appendVarint(uint32_t v, unsigned char* out, size_t* n);
// The zigzag form of a signed move, and back.
inline uint32_t zigzag(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline int32_t unzigzag(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
