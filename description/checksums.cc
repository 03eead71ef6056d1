/*
 * Turns the text of a checksum file into one record per target, and back. loadChecksums finds and
 * reads the file within a size limit, hands the text to parseChecksums and prints the message that
 * fits the reported fault. parseChecksums cuts the text into lines, has splitLine check those
 * after the first, and stores each digest at its target's index, so the records follow
 * info.entries whatever the order of the lines. encodeChecksums writes the same layout from those
 * records.
 */
#include "description/checksums.h"

#include <string.h>

#include <unordered_map>

#include "messages/messages.h"
#include "platform/console.h"
#include "platform/files.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kTextModeSeparator[] = "  ";    // what the writer puts before a name
constexpr char kBinaryModeSeparator[] = " *";  // sha256sum's other form, also accepted
constexpr size_t kSeparatorSize = 2;
constexpr unsigned char kFirstPrintable = 0x20;
// The longest name a line can hold that might still be printed in a message.
constexpr size_t kMaxNameInLine = 255;
// 5 + 64 + 2 + 255 + 2 = 328 bytes; sizeof counts the prefix's NUL, hence the - 1.
constexpr size_t kMaxLineSize = sizeof kOldChecksumPrefix - 1 + kSha256HexSize + kSeparatorSize +
                                kMaxNameInLine + 2;  // its CR and LF

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters alone, whatever the locale, so bytes above 0x7F in a name must match
// exactly.
char foldAsciiCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = foldAsciiCase(c);
  return out;
}

// The cast lets bytes from 0x80 up pass; as signed chars they would be negative and fail the test.
bool isPrintableName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < kFirstPrintable) return false;
  }
  return true;
}

// A checksum line without its line end: digest, separator, name.
bool splitLine(const std::string& line, size_t start, Sha256Digest* digest, std::string* name) {
  // The + 1 demands at least one byte of name: a new line needs 67 bytes, an old one 72. This test
  // also keeps the digest and separator reads below inside the line.
  if (line.size() < start + kSha256HexSize + kSeparatorSize + 1) return false;
  if (!parseDigestHex(line.data() + start, kSha256HexSize, digest)) return false;
  const char* sep = line.data() + start + kSha256HexSize;
  if (memcmp(sep, kTextModeSeparator, kSeparatorSize) != 0 &&
      memcmp(sep, kBinaryModeSeparator, kSeparatorSize) != 0) {
    return false;
  }
  *name = line.substr(start + kSha256HexSize + kSeparatorSize);
  return isPrintableName(*name) && name->size() <= kMaxNameInLine;
}

}  // namespace

std::string digestHex(const Sha256Digest& digest) {
  std::string out;
  out.reserve(kSha256HexSize);
  for (unsigned char b : digest.bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

// Writes as it goes, so a bad digit leaves the digest partly filled. The pair "a5" becomes 10 << 4
// | 5 = 165.
bool parseDigestHex(const char* text, size_t n, Sha256Digest* digest) {
  if (n != kSha256HexSize) return false;
  for (size_t i = 0; i < kSha256Size; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest->bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

size_t maxChecksumFileSize(size_t entryCount) {
  // The kind line's NUL, counted by sizeof, makes room for its LF, and each entry has two lines:
  // two entries give 20 + 2 * 2 * 328 = 1332 bytes.
  return sizeof kChecksumKindLine + 2 * entryCount * kMaxLineSize;
}

bool parseChecksums(const std::string& text, const UpgradeInfo& info, ChecksumList* list,
                    ChecksumProblem* problem) {
  *problem = ChecksumProblem();
  auto fail = [&](ChecksumFault fault, int line, const std::string& name) {
    problem->fault = fault;
    problem->line = line;
    problem->name = name;
    return false;
  };
  std::unordered_map<std::string, size_t> index;
  // Target names must differ after folding: a later one takes the slot of an earlier one, which
  // then can't receive its checksums.
  for (size_t i = 0; i < info.entries.size(); ++i) index[folded(info.entries[i].targetName)] = i;
  std::vector<EntryChecksums> sums(info.entries.size());
  std::vector<bool> haveOld(info.entries.size()), haveNew(info.entries.size());

  size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Steps past the LF. After a final LF pos equals the text's size and the loop ends, so no
    // empty last line is seen; a blank line before that does reach splitLine and is refused.
    pos = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lineNumber == 1) {
      if (line != kChecksumKindLine) return fail(ChecksumFault::NotChecksumFile, 1, "");
      continue;
    }
    // compare clamps its count to the line, so a line shorter than the prefix is taken for a new
    // checksum, and splitLine then refuses it as too short.
    bool isOld = line.compare(0, sizeof kOldChecksumPrefix - 1, kOldChecksumPrefix) == 0;
    Sha256Digest digest;
    std::string name;
    if (!splitLine(line, isOld ? sizeof kOldChecksumPrefix - 1 : 0, &digest, &name)) {
      return fail(ChecksumFault::DamagedLine, lineNumber, "");
    }
    auto found = index.find(folded(name));
    if (found == index.end()) return fail(ChecksumFault::UnknownName, lineNumber, name);
    size_t i = found->second;
    // These flags, not the digests, tell whether a line was seen, since a record that was never
    // filled is all zeros and looks like a digest too.
    std::vector<bool>& have = isOld ? haveOld : haveNew;
    if (have[i]) return fail(ChecksumFault::Twice, lineNumber, name);
    have[i] = true;
    (isOld ? sums[i].oldSum : sums[i].newSum) = digest;
  }
  // An empty text never enters the loop, so its lack of a kind line has to be caught here.
  if (lineNumber == 0) return fail(ChecksumFault::NotChecksumFile, 1, "");
  for (size_t i = 0; i < info.entries.size(); ++i) {
    if (!haveOld[i] || !haveNew[i]) {
      return fail(ChecksumFault::Missing, 0, info.entries[i].targetName);
    }
  }
  // The caller's entries change only here, so a failed parse leaves them as they were.
  list->entries = std::move(sums);
  return true;
}

// Stops at the shorter of the two lists, so a target without a record gets no lines, and
// parseChecksums would then report it as missing.
std::string encodeChecksums(const UpgradeInfo& info, const std::vector<EntryChecksums>& sums) {
  std::string out = std::string(kChecksumKindLine) + "\n";
  for (size_t i = 0; i < info.entries.size() && i < sums.size(); ++i) {
    const char* name = info.entries[i].targetName;
    out += kOldChecksumPrefix + digestHex(sums[i].oldSum) + kTextModeSeparator + name + "\n";
    out += digestHex(sums[i].newSum) + kTextModeSeparator + name + "\n";
  }
  return out;
}

ChecksumLoad loadChecksums(const UpgradeInfo& info, ChecksumList* list) {
  const char* file = info.checksumFileName.c_str();
  std::string onDisk;
  if (!lookupName(file, &onDisk)) return ChecksumLoad::Absent;
  list->fileName = info.checksumFileName;
  std::string text;
  size_t limit = maxChecksumFileSize(info.entries.size());
  if (!readWholeFile(file, limit, &text)) {
    consolePrintf(MSG_SUM_UNREADABLE, file);
    return ChecksumLoad::Failed;
  }
  ChecksumProblem problem;
  // A text over the limit is refused before any parsing, with the same message as a file of
  // another kind.
  if (text.size() > limit) {
    consolePrintf(MSG_SUM_NOT_SUM_FILE, file);
    return ChecksumLoad::Failed;
  }
  if (parseChecksums(text, info, list, &problem)) return ChecksumLoad::Loaded;
  switch (problem.fault) {
    case ChecksumFault::NotChecksumFile:
      consolePrintf(MSG_SUM_NOT_SUM_FILE, file);
      break;
    case ChecksumFault::DamagedLine:
      consolePrintf(MSG_SUM_DAMAGED_LINE, problem.line, file);
      break;
    case ChecksumFault::Twice:
      consolePrintf(MSG_SUM_TWICE, file, problem.name.c_str());
      break;
    case ChecksumFault::UnknownName:
      consolePrintf(MSG_SUM_UNKNOWN_NAME, file, problem.name.c_str(),
                    info.descriptionFileName.c_str());
      break;
    // parseChecksums sets a fault on every failure, so None is not expected here and only
    // completes the switch.
    case ChecksumFault::Missing:
    case ChecksumFault::None:
      consolePrintf(MSG_SUM_MISSING, file, problem.name.c_str());
      break;
  }
  return ChecksumLoad::Failed;
}
