// One pair of files, old and new release: measuring the two possible
// bodies, writing the patch data file and checking it against the pair.
// Every function streams both files through fixed buffers; memory does not
// grow with the file sizes.
#pragma once

#include <cstdint>
#include <string>

#include "authoring/progress.h"
#include "description/checksums.h"
#include "patchdata/format.h"

struct PairScan {
  int64_t oldSize = 0;
  int64_t newSize = 0;
  int64_t differing = 0;        // positions below oldSize whose bytes differ
  int64_t recordBodySize = 0;   // change records for them plus the closing record
  int32_t firstChange = -1;     // the first and last differing positions
  int32_t lastChange = -1;
  Fingerprint fingerprint{};
};

// The XOR body is oldSize bytes; the change-record body is recordBodySize.
// Ties go to XOR, the simpler body.
inline uint16_t chosenMode(const PairScan& s) {
  return s.recordBodySize < s.oldSize ? kModeRecords : kModeXor;
}
inline int64_t chosenBodySize(const PairScan& s) {
  return chosenMode(s) == kModeXor ? s.oldSize : s.recordBodySize;
}
inline int64_t tailSize(const PairScan& s) {
  return s.newSize > s.oldSize ? s.newSize - s.oldSize : 0;
}
inline int64_t patchFileSize(const PairScan& s) {
  return static_cast<int64_t>(kPatchPrefixSize) + chosenBodySize(s) + tailSize(s);
}

// First pass: compares the pair (both at most 2 GiB - 1; a new file shorter
// than the old one only as far as it goes, and it gets no positional body)
// and takes the old file's fingerprint. While the change-record body is
// still the smaller one it is written as it is found, into a new file at
// patchPath; *written says whether that file is complete at the end
// (chosenMode is change records and the pair differs). Otherwise nothing
// is left at patchPath, and writePatch makes the XOR body in a second pass.
// False with *error set when a file cannot be read or written or changes
// while it is read.
bool scanPair(const std::string& oldPath, const std::string& newPath, int64_t oldSize,
              int64_t newSize, const std::string& patchPath, PairScan* scan, bool* written,
              Progress* progress, std::string* error);

// Writes the patch data file (a new file at patchPath, mode 0644) with the
// body chosenMode(scan) names, flushed to the disk. False with *error set;
// a partly written file is left for the caller to remove.
bool writePatch(const std::string& oldPath, const std::string& newPath, const PairScan& scan,
                const std::string& patchPath, Progress* progress, std::string* error);

// Applies a patch data file of any of the three kinds to the old file the
// way the upgrade program does, and compares every byte of the result with
// the new file; also checks the header and the fingerprint. False with *error saying where
// the first difference lies.
bool checkPatch(const std::string& oldPath, const std::string& newPath,
                const std::string& patchPath, Progress* progress, std::string* error);

struct HashPipeline;

// The SHA-256 of both files of a pair, read side by side on a pipeline
// with two lanes started and nothing attached (patchdata/hashing.h). False
// with *error set when a file cannot be read.
bool takeChecksums(const std::string& oldPath, const std::string& newPath,
                   HashPipeline* pipeline, EntryChecksums* sums, std::string* error);
