#include "patchdata/verify.h"

#include "messages/messages.h"
#include "patchdata/format.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace {

// A dot goes out after every sample whose counter has reached this; the
// counter starts at 0, so 256 samples show 15 dots.
constexpr int kSamplesPerDot = 16;

// The target is only sampled with positioned one-byte reads, so its stream
// needs no real buffer; the patch data stream holds exactly the 270 bytes of
// header and fingerprint, so nothing of the body is ever read.
constexpr size_t kTargetBufferSize = 1;

// Reads the header and fingerprint of patchName and checks oldSize against
// the measured target size, in that order. Prints the failure it meets.
bool readExpected(const char* targetName, const char* patchName, int64_t targetSize,
                  Fingerprint* fingerprint) {
  unsigned char buf[kPatchPrefixSize];
  ReadStream patch;
  if (!openRead(&patch, patchName, buf, sizeof buf)) {
    consolePrintf(MSG_CANT_OPEN_INPUT, patchName);
    consoleErrorPrintf(MSG_REASON, patchName, failureReason().c_str());
    return false;
  }
  PatchHeader header;
  bool ok = readPatchHeader(&patch, patchName, &header);
  if (ok && targetSize != static_cast<int64_t>(header.oldSize)) {
    consolePrintf(MSG_WRONG_SIZE, targetName);
    ok = false;
  }
  return ok && readFingerprint(&patch, patchName, fingerprint);
}

}  // namespace

bool verifyFingerprint(const char* targetName, const char* patchName,
                       const VersionLabel& oldVersionLabel) {
  unsigned char targetBuf[kTargetBufferSize];
  ReadStream target;
  if (!openRead(&target, targetName, targetBuf, sizeof targetBuf)) {
    consolePrintf(MSG_CANT_OPEN_INPUT, targetName);
    consoleErrorPrintf(MSG_REASON, targetName, failureReason().c_str());
    return false;
  }
  int64_t size = 0;
  if (!streamSize(&target, &size)) {
    consolePrintf(MSG_CANT_OPEN_INPUT, targetName);
    consoleErrorPrintf(MSG_REASON, targetName, failureReason().c_str());
    return false;
  }
  Fingerprint expected;
  if (!readExpected(targetName, patchName, size, &expected)) return false;

  int counter = 0;
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    int64_t offset = fingerprintOffset(j, size);
    int sample = offset < size ? readByteAt(&target, offset) : -1;
    if (sample < 0) sample = kPastEndSample;
    if (sample != expected.bytes[j]) {
      consolePrintf(MSG_MISMATCH_INDEX, j + 1);
      consolePrintf(MSG_NOT_OLD_VERSION, targetName, oldVersionLabel.text);
      return false;
    }
    if (counter >= kSamplesPerDot) {
      consolePut(MSG_PROGRESS_DOT);
      counter = 0;
    }
    ++counter;
  }
  consolePut("\n");
  return true;
}

bool runVerificationPhase(const UpgradeInfo& info) {
  for (const FileEntry& e : info.entries) {
    if (interruptSignal() != 0) return false;  // the caller tells the user
    consolePrintf(MSG_VERIFYING, e.targetName);
    if (!verifyFingerprint(e.targetName, e.patchName, info.oldVersionLabel)) {
      consolePut(MSG_PATCH_FAILED_LINE);
      return false;
    }
    consolePrintf(MSG_VALID, e.targetName);
  }
  return true;
}
