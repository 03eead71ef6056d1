// Making a delta body (patchdata/delta.h) from an old and a new file held in
// memory (mapped, usually). The matching follows the suffix-sorting method:
// at each new position the longest match in the old file, then matches
// stretched over the few differing bytes around them; old files too large to
// suffix-sort quickly are matched through a hash of sampled old positions.
// Where the new file keeps to the offset of the bytes before, the old file
// is not searched; its index is made at the first search.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "patchdata/delta.h"
#include "patchdata/format.h"
#include "platform/stream.h"

struct DeltaBody {
  std::string frames[kDeltaFrames];  // compressed, in the file's order
  int64_t steps = 0;
  int64_t addedBytes = 0;     // bytes made from old bytes
  int64_t insertedBytes = 0;  // bytes taken whole from the insert frame
  bool suffixSorted = false;  // which matcher made it
  // The body's size in the patch data file: the table and the frames.
  int64_t size() const;
};

// Encodes newData against oldData. Returns false without a body when the
// body grows past `limit` bytes (it would not be chosen), or with *error set
// when memory or the compressor fails or the run is interrupted (SIGINT,
// SIGTERM: "interrupted"). The same input makes the same body on any
// machine, whatever its count of processors.
bool encodeDelta(const unsigned char* oldData, int64_t oldSize, const unsigned char* newData,
                 int64_t newSize, int64_t limit, DeltaBody* body, std::string* error);

// The table of frame sizes that follows the prefix; the frames follow it.
std::string deltaTable(const DeltaBody& body);

// Maps a pair of files (oldSize and newSize bytes as measured) and makes
// its delta; when the patch data file would be smaller than `limit`
// bytes, writes it as a new file at patchPath (not yet flushed to the disk)
// and sets *made. False with *error set when a file cannot be read or
// written or has changed, or when the encoder fails. (A file that shrinks
// while it is mapped ends the program: see platform/mapping.h.)
bool makeDeltaPatch(const std::string& oldPath, const std::string& newPath, int64_t oldSize,
                    int64_t newSize, const Fingerprint& fingerprint, int64_t limit,
                    const std::string& patchPath, DeltaBody* body, bool* made,
                    std::string* error);

// Applies the delta body that follows the prefix in `patch` (named
// patchPath) to the old file as the upgrade program does, and compares
// every byte it makes with the new file. False with *error saying what went
// wrong or where the first difference lies; `advance` is told of the bytes.
bool checkDeltaBody(ReadStream* patch, const std::string& patchPath,
                    const std::string& oldPath, const std::string& newPath, int64_t oldSize,
                    int64_t newSize, const std::function<void(int64_t)>& advance,
                    std::string* error);
