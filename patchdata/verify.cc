#include "patchdata/verify.h"

#include "messages/messages.h"
#include "patchdata/format.h"
#include "patchdata/hashing.h"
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

// The buffer through which a whole target is read to be hashed.
constexpr size_t kHashReadBufferSize = 128 * 1024;

// How a fingerprint check ended: a wrong size or a wrong sample is told
// apart from a file that could not be read, whose message is out already.
enum class Verdict { Valid, WrongSize, Mismatch, Failed };

// Says that `name` could not be read, and why.
Verdict cannotOpen(const char* name) {
  consolePrintf(MSG_CANT_OPEN_INPUT, name);
  consoleErrorPrintf(MSG_REASON, name, failureReason().c_str());
  return Verdict::Failed;
}

// Reads the header and fingerprint of patchName and checks oldSize against
// the measured target size, in that order. Prints the failure it meets.
// The text of a size or sample failure is left to the caller.
Verdict readExpected(const char* patchName, int64_t targetSize, Fingerprint* fingerprint) {
  unsigned char buf[kPatchPrefixSize];
  ReadStream patch;
  if (!openRead(&patch, patchName, buf, sizeof buf)) return cannotOpen(patchName);
  PatchHeader header;
  Verdict verdict = readPatchHeader(&patch, patchName, &header) ? Verdict::Valid : Verdict::Failed;
  if (verdict == Verdict::Valid && targetSize != static_cast<int64_t>(header.oldSize)) {
    verdict = Verdict::WrongSize;
  }
  if (verdict == Verdict::Valid && !readFingerprint(&patch, patchName, fingerprint)) {
    verdict = Verdict::Failed;
  }
  return verdict;
}

// Prints the dots; on Mismatch *index is the 1-based index of the sample.
Verdict checkFingerprint(const char* targetName, const char* patchName, int* index) {
  unsigned char targetBuf[kTargetBufferSize];
  ReadStream target;
  int64_t size = 0;
  if (!openRead(&target, targetName, targetBuf, sizeof targetBuf) ||
      !streamSize(&target, &size)) {
    return cannotOpen(targetName);
  }
  Fingerprint expected;
  Verdict verdict = readExpected(patchName, size, &expected);
  if (verdict != Verdict::Valid) return verdict;

  int counter = 0;
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    int64_t offset = fingerprintOffset(j, size);
    int sample = offset < size ? readByteAt(&target, offset) : -1;
    if (sample < 0) sample = kPastEndSample;
    if (sample != expected.bytes[j]) {
      *index = j + 1;
      return Verdict::Mismatch;
    }
    if (counter >= kSamplesPerDot) {
      consolePut(MSG_PROGRESS_DOT);
      counter = 0;
    }
    ++counter;
  }
  return Verdict::Valid;
}

void printVerdict(Verdict verdict, int index, const char* targetName,
                  const VersionLabel& oldVersionLabel) {
  if (verdict == Verdict::WrongSize) {
    consolePrintf(MSG_WRONG_SIZE, targetName);
  } else if (verdict == Verdict::Mismatch) {
    consolePrintf(MSG_MISMATCH_INDEX, index);
    consolePrintf(MSG_NOT_OLD_VERSION, targetName, oldVersionLabel.text);
  } else if (verdict == Verdict::Valid) {
    consolePut("\n");
  }
}

// A whole target's SHA-256; false when it cannot be read. The buffer is
// touched only by runs that hash a target whole.
bool hashTarget(const char* targetName, Sha256Digest* digest) {
  static unsigned char buf[kHashReadBufferSize];
  return hashWholeFile(targetName, buf, sizeof buf, digest);
}

bool hashEquals(const char* targetName, const Sha256Digest& expected) {
  Sha256Digest digest;
  return hashTarget(targetName, &digest) && digest == expected;
}

}  // namespace

bool verifyFingerprint(const char* targetName, const char* patchName,
                       const VersionLabel& oldVersionLabel) {
  int index = 0;
  Verdict verdict = checkFingerprint(targetName, patchName, &index);
  printVerdict(verdict, index, targetName, oldVersionLabel);
  return verdict == Verdict::Valid;
}

VerifyOutcome runVerificationPhase(const UpgradeInfo& info, const ChecksumList* sums) {
  size_t alreadyNew = 0;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const FileEntry& e = info.entries[i];
    if (interruptSignal() != 0) return VerifyOutcome::Failed;  // the caller tells the user
    consolePrintf(MSG_VERIFYING, e.targetName);
    int index = 0;
    Verdict verdict = checkFingerprint(e.targetName, e.patchName, &index);
    if ((verdict == Verdict::WrongSize || verdict == Verdict::Mismatch) && sums != nullptr &&
        hashEquals(e.targetName, sums->entries[i].newSum)) {
      consolePut("\n");
      consolePrintf(MSG_ALREADY_NEW, e.targetName, info.newVersionLabel.text);
      ++alreadyNew;
      continue;
    }
    printVerdict(verdict, index, e.targetName, info.oldVersionLabel);
    if (verdict != Verdict::Valid) {
      consolePut(MSG_PATCH_FAILED_LINE);
      return VerifyOutcome::Failed;
    }
    consolePrintf(MSG_VALID, e.targetName);
  }
  if (alreadyNew == 0) return VerifyOutcome::Valid;
  if (alreadyNew == info.entries.size()) {
    consolePrintf(MSG_ALL_ALREADY_NEW, info.newVersionLabel.text);
    return VerifyOutcome::AlreadyNew;
  }
  // Some files are new and some old: patching the new ones would fail.
  consolePut(MSG_PATCH_FAILED_LINE);
  return VerifyOutcome::Failed;
}

bool runCheckPhase(const UpgradeInfo& info, const ChecksumList* sums) {
  size_t ready = 0, alreadyNew = 0;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const FileEntry& e = info.entries[i];
    consolePrintf(MSG_VERIFYING, e.targetName);
    int index = 0;
    Verdict verdict = checkFingerprint(e.targetName, e.patchName, &index);
    if (verdict == Verdict::Failed) continue;  // its message is out
    consolePut("\n");
    bool isOld = verdict == Verdict::Valid;
    bool isNew = false;
    if (sums != nullptr) {
      Sha256Digest digest;
      bool read = hashTarget(e.targetName, &digest);
      isOld = isOld && read && digest == sums->entries[i].oldSum;
      isNew = read && digest == sums->entries[i].newSum;
    }
    if (isOld) {
      consolePrintf(MSG_CHECK_READY, e.targetName);
      ++ready;
    } else if (isNew) {
      consolePrintf(MSG_ALREADY_NEW, e.targetName, info.newVersionLabel.text);
      ++alreadyNew;
    } else {
      consolePrintf(MSG_CHECK_DAMAGED, e.targetName, info.oldVersionLabel.text);
    }
  }
  if (ready == info.entries.size()) {
    consolePut(MSG_CHECK_CAN_APPLY);
    return true;
  }
  if (alreadyNew == info.entries.size()) {
    consolePrintf(MSG_ALL_ALREADY_NEW, info.newVersionLabel.text);
  } else {
    consolePut(MSG_CHECK_CANNOT_APPLY);
  }
  return false;
}
