// The checksum file that may ship beside the description (BASE.SUM): the
// SHA-256 of every target before and after the upgrade, as text that
// `sha256sum -c` accepts once the upgrade is done. Parsing is pure; the
// loader reads the file and prints one message when it cannot be used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "description/upgrade_info.h"

constexpr size_t kSha256Size = 32;
constexpr size_t kSha256HexSize = 2 * kSha256Size;

struct Sha256Digest {
  unsigned char bytes[kSha256Size] = {};
  bool operator==(const Sha256Digest&) const = default;
};

// The first line of every checksum file: its kind and the version of its
// layout. sha256sum skips it, as it skips every line that starts with "#".
constexpr char kChecksumKindLine[] = "# upkit checksums 1";
// The line of a target's old contents starts with this; sha256sum skips it.
constexpr char kOldChecksumPrefix[] = "#old ";

// 64 lower-case hex digits.
std::string digestHex(const Sha256Digest& digest);

// Reads exactly 64 hex digits (either case). False for anything else.
bool parseDigestHex(const char* text, size_t n, Sha256Digest* digest);

struct EntryChecksums {
  Sha256Digest oldSum;  // the target as the old release has it
  Sha256Digest newSum;  // the output, which the upgrade makes the target
};

// One record for each entry of the description, in its order.
struct ChecksumList {
  std::string fileName;
  std::vector<EntryChecksums> entries;
};

enum class ChecksumFault {
  None,
  NotChecksumFile,  // the first line is not kChecksumKindLine
  DamagedLine,      // a line that is neither an old nor a new checksum
  Twice,            // a second old or new checksum for one target
  UnknownName,      // a checksum for a name that is no target of the description
  Missing,          // a target without its old or its new checksum
};

struct ChecksumProblem {
  ChecksumFault fault = ChecksumFault::None;
  int line = 0;      // 1-based, for NotChecksumFile, DamagedLine, Twice, UnknownName
  std::string name;  // the name concerned, for Twice, UnknownName and Missing
};

// Parses a checksum file's text against the targets of `info` (names are
// compared ignoring ASCII letter case, as names are looked up). Lines end in
// LF, an LF before the end is optional, and a CR before an LF is ignored.
// On success fills list->entries; otherwise fills *problem (the first fault
// in file order, then the first target in list order that lacks a line).
bool parseChecksums(const std::string& text, const UpgradeInfo& info, ChecksumList* list,
                    ChecksumProblem* problem);

// The largest checksum file that can describe `entryCount` entries; a larger
// file is not one.
size_t maxChecksumFileSize(size_t entryCount);

// The checksum file's text for the given entries and their checksums: the
// kind line, then for each entry its old and its new line.
std::string encodeChecksums(const UpgradeInfo& info, const std::vector<EntryChecksums>& sums);

enum class ChecksumLoad { Absent, Loaded, Failed };

// Looks up info.checksumFileName the DOS way; Absent when there is no such
// name. Loaded fills *list. Failed prints one message naming the file.
ChecksumLoad loadChecksums(const UpgradeInfo& info, ChecksumList* list);
