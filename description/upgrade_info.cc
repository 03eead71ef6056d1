#include "description/upgrade_info.h"

#include <string.h>

#include <unordered_set>

#include "bytes/little_endian.h"
#include "messages/messages.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/stream.h"

namespace {

constexpr size_t kDescriptionBufferSize = 4096;

// Where the loader's bytes come from: the description file, or bytes held
// in memory. Every byte delivered is also kept in *record.
struct Source {
  ReadStream* file = nullptr;
  const std::string* memory = nullptr;
  size_t memoryPos = 0;
  std::string* record = nullptr;

  bool read(void* dst, size_t n) {
    size_t got;
    if (file != nullptr) {
      got = readBlock(file, dst, n);
    } else {
      got = memory->size() - memoryPos < n ? memory->size() - memoryPos : n;
      memcpy(dst, memory->data() + memoryPos, got);
      memoryPos += got;
    }
    record->append(static_cast<const char*>(dst), got);
    return got == n;
  }

  bool rewind() {
    record->clear();
    if (file != nullptr) return seekTo(file, 0);
    memoryPos = 0;
    return true;
  }
};

// Reads a text field of `width` bytes into dst (width + 1 bytes), which
// keeps a terminator beyond the field.
bool readText(Source* src, char* dst, size_t width) {
  memset(dst, 0, width + 1);
  return src->read(dst, width);
}

bool readLe16(Source* src, int16_t* value) {
  unsigned char b[2];
  if (!src->read(b, 2)) return false;
  *value = static_cast<int16_t>(loadLe16(b));
  return true;
}

bool readLe32(Source* src, int32_t* value) {
  unsigned char b[4];
  if (!src->read(b, 4)) return false;
  *value = static_cast<int32_t>(loadLe32(b));
  return true;
}

bool isUnsafeName(const char* name) {
  return strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr ||
         strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Files under the entries' output names are replaced by the run, so the
// space they hold counts as free: the outputs an earlier failed run left
// behind (a full disk, say) must not make a retry refuse to start.
uint64_t spaceHeldByOutputs(const std::vector<FileEntry>& entries) {
  std::unordered_set<std::string> counted;
  uint64_t held = 0;
  for (const FileEntry& e : entries) {
    if (isUnsafeName(e.outputName) || !counted.insert(e.outputName).second) continue;
    held += spaceFreedByDeleting(e.outputName);
  }
  return held;
}

bool hasFreeSpace(int32_t required, const std::vector<FileEntry>& entries) {
  if (required < 0) return true;
  uint64_t free;
  if (!freeSpace(&free)) return false;
  if (free >= static_cast<uint64_t>(required)) return true;
  return free + spaceHeldByOutputs(entries) >= static_cast<uint64_t>(required);
}

// A name that would make the run read a path outside the current directory,
// or two names the run writes or deletes that are one file once letter case
// is ignored, would destroy a file that the run still needs.
bool checkNames(const UpgradeInfo& info) {
  const char* file = info.descriptionFileName.c_str();
  for (const FileEntry& e : info.entries) {
    for (const char* name : {e.targetName, e.patchName, e.outputName}) {
      if (isUnsafeName(name)) {
        consolePrintf(MSG_INVALID_NAME, name, file);
        return false;
      }
    }
  }
  // A set of folded names keeps this linear: a list may hold kMaxEntries.
  std::unordered_set<std::string> seen;
  for (const std::string* fixed : {&info.descriptionFileName, &info.programFileName,
                                   &info.journalFileName, &info.journalTempFileName,
                                   &info.checksumFileName}) {
    seen.insert(foldNameCase(fixed->c_str()));
  }
  const std::string bugList = foldNameCase(info.bugListFileName.c_str());
  for (const FileEntry& e : info.entries) {
    const char* names[] = {e.targetName, e.patchName, e.outputName};
    for (int k = 0; k < 3; ++k) {
      std::string folded = foldNameCase(names[k]);
      bool isTarget = k == 0;
      if ((!isTarget && folded == bugList) || !seen.insert(folded).second) {
        consolePrintf(MSG_CONFLICTING_NAME, names[k], file);
        return false;
      }
    }
  }
  return true;
}

void setNames(UpgradeInfo* info, const std::string& fileName) {
  info->descriptionFileName = fileName;
  info->programFileName = deriveName(fileName, kProgramSuffix);
  info->bugListFileName = deriveName(fileName, kBugListSuffix);
  info->journalFileName = deriveName(fileName, kJournalSuffix);
  info->journalTempFileName = deriveName(fileName, kJournalTempSuffix);
  info->checksumFileName = deriveName(fileName, kChecksumSuffix);
}

// "Error reading"; when a read failed rather than the file ended, the
// system's reason goes beside it.
void reportReadError(const Source& src, const char* file) {
  consolePrintf(MSG_ERROR_READING, file);
  if (src.file != nullptr && readFailed(src.file)) {
    consoleErrorPrintf(MSG_REASON, file, failureReason().c_str());
  }
}

enum class Rest { Read, Short, NegativeCount };

// Steps 8 to 10: the fields after the product name and the file list.
Rest readRest(Source* src, UpgradeInfo* info) {
  if (!readText(src, info->patchNumber, kPatchNumberFieldSize) ||
      !readText(src, info->oldVersion, kVersionFieldSize) ||
      !readText(src, info->newVersion, kVersionFieldSize) ||
      !readLe16(src, &info->entryCount)) {
    return Rest::Short;
  }
  if (info->entryCount < 0) return Rest::NegativeCount;
  info->entries.assign(static_cast<size_t>(info->entryCount), FileEntry{});
  for (FileEntry& e : info->entries) {
    if (!readText(src, e.targetName, kNameFieldSize) ||
        !readText(src, e.patchName, kNameFieldSize) ||
        !readText(src, e.reservedName, kNameFieldSize) ||
        !readText(src, e.outputName, kNameFieldSize)) {
      return Rest::Short;
    }
  }
  return Rest::Read;
}

// Steps 5 to 10 of the load: the fields and the file list, in file order.
bool readFields(Source* src, UpgradeInfo* info, bool testSpace) {
  const char* file = info->descriptionFileName.c_str();
  unsigned char tag[kFormatTagSize];
  if (!src->read(tag, sizeof tag)) {
    reportReadError(*src, file);
    return false;
  }
  bool ok;
  if (isFormatTag(tag[0], tag[1])) {
    ok = readLe32(src, &info->requiredSpace) &&
         readText(src, info->productName, kProductNameFieldSize);
  } else {
    info->requiredSpace = kNoSpaceTest;
    ok = src->rewind() && readText(src, info->productName, kProductNameFieldSize);
  }
  if (!ok) {
    reportReadError(*src, file);
    return false;
  }
  // The rest is read before the space test, which needs the output names,
  // but its failures are reported after it, in the order of the steps.
  Rest rest = readRest(src, info);
  if (testSpace && info->requiredSpace != kNoSpaceTest &&
      !hasFreeSpace(info->requiredSpace,
                    rest == Rest::Read ? info->entries : std::vector<FileEntry>())) {
    consolePrintf(MSG_NO_SPACE, static_cast<long>(info->requiredSpace));
    return false;
  }
  switch (rest) {
    case Rest::Short:
      reportReadError(*src, file);
      return false;
    case Rest::NegativeCount:
      consolePrintf(MSG_NO_MEMORY_LIST);
      return false;
    case Rest::Read:
      break;
  }
  return true;
}

void appendText(std::string* out, const char* text, size_t width) {
  size_t n = strnlen(text, width);
  out->append(text, n);
  out->append(width - n, '\0');
}

}  // namespace

bool isFormatTag(unsigned char first, unsigned char second) {
  return first >= 'a' && first <= 'z' && second >= '0' && second <= '9';
}

std::string deriveName(const std::string& descriptionFileName, const char* suffix) {
  return descriptionFileName.substr(0, descriptionFileName.find('.')) + suffix;
}

void makeVersionLabel(VersionLabel* label, const char* version) {
  label->text[0] = version[0];
  label->text[1] = '.';
  label->text[2] = version[1];
  label->text[3] = version[2];
  label->text[4] = '\0';
}

bool loadUpgradeInfo(UpgradeInfo* info) {
  std::vector<std::string> found = findFilesWithSuffix(kDescriptionSuffix);
  if (found.empty()) {
    consolePut(MSG_NO_PDF);
    return false;
  }
  unsigned char buffer[kDescriptionBufferSize];
  ReadStream stream;
  bool opened = openRead(&stream, found[0].c_str(), buffer, sizeof buffer);
  setNames(info, found[0]);
  if (!opened) {
    consolePrintf(MSG_CANT_OPEN_PDF, info->descriptionFileName.c_str());
    consoleErrorPrintf(MSG_REASON, info->descriptionFileName.c_str(), failureReason().c_str());
    return false;
  }
  Source src;
  src.file = &stream;
  info->bytesRead.clear();
  src.record = &info->bytesRead;
  bool ok = readFields(&src, info, true);
  closeRead(&stream);
  if (!ok || !checkNames(*info)) return false;
  if (found.size() > 1) {
    consolePut(MSG_SECOND_PDF);
    for (const std::string& name : found) {
      consoleErrorPrintf(MSG_ONE_OF_SEVERAL_PDF, name.c_str(), found.size());
    }
    return false;
  }
  return true;
}

bool decodeUpgradeInfo(const std::string& bytes, const std::string& fileName,
                       UpgradeInfo* info) {
  setNames(info, fileName);
  Source src;
  src.memory = &bytes;
  info->bytesRead.clear();
  src.record = &info->bytesRead;
  return readFields(&src, info, false) && checkNames(*info);
}

std::string encodeTaggedDescription(const UpgradeInfo& info) {
  std::string out = "u1";
  appendLe(&out, static_cast<uint32_t>(info.requiredSpace), 4);
  appendText(&out, info.productName, kProductNameFieldSize);
  appendText(&out, info.patchNumber, kPatchNumberFieldSize);
  appendText(&out, info.oldVersion, kVersionFieldSize);
  appendText(&out, info.newVersion, kVersionFieldSize);
  appendLe(&out, static_cast<uint16_t>(info.entries.size()), 2);
  for (const FileEntry& e : info.entries) {
    appendText(&out, e.targetName, kNameFieldSize);
    appendText(&out, e.patchName, kNameFieldSize);
    appendText(&out, e.reservedName, kNameFieldSize);
    appendText(&out, e.outputName, kNameFieldSize);
  }
  return out;
}
