// The upgrade description: the records decoded from the *.PDF file and the
// loader that finds and reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kNameFieldSize = 13;         // a DOS 8.3 name and its NUL
constexpr size_t kFileEntrySize = 4 * kNameFieldSize;
constexpr size_t kProductNameFieldSize = 80;
constexpr size_t kPatchNumberFieldSize = 3;
constexpr size_t kVersionFieldSize = 4;
constexpr int32_t kNoSpaceTest = -1;
constexpr size_t kMaxEntries = 32767;  // the entry count is signed 16-bit

// The upgrade's files are named after its description: UPG102.PDF comes
// with UPG102.EXE, UPG102.DOC and, during a commit, UPG102.JNL and .JNT.
// Suffixes are compared ignoring ASCII case.
constexpr char kDescriptionSuffix[] = ".PDF";
constexpr char kProgramSuffix[] = ".EXE";
constexpr char kBugListSuffix[] = ".DOC";
constexpr char kJournalSuffix[] = ".JNL";
constexpr char kJournalTempSuffix[] = ".JNT";
constexpr char kChecksumSuffix[] = ".SUM";

// Offsets of the tagged layout; the untagged one lacks the first two fields
// and so starts kTagAndSpaceSize bytes earlier.
constexpr size_t kFormatTagSize = 2;
constexpr size_t kRequiredSpaceSize = 4;
constexpr size_t kTagAndSpaceSize = kFormatTagSize + kRequiredSpaceSize;
constexpr size_t kEntryCountSize = 2;
constexpr size_t kTaggedHeaderSize = kTagAndSpaceSize + kProductNameFieldSize +
                                     kPatchNumberFieldSize + 2 * kVersionFieldSize +
                                     kEntryCountSize;  // 99

// Each text keeps a terminator of its own beyond its field's width.
struct FileEntry {
  char targetName[kNameFieldSize + 1];
  char patchName[kNameFieldSize + 1];
  char reservedName[kNameFieldSize + 1];
  char outputName[kNameFieldSize + 1];
};

struct VersionLabel {
  char text[5];  // X.YZ and its NUL
};

struct UpgradeInfo {
  char productName[kProductNameFieldSize + 1];
  char patchNumber[kPatchNumberFieldSize + 1];
  char oldVersion[kVersionFieldSize + 1];
  char newVersion[kVersionFieldSize + 1];
  VersionLabel oldVersionLabel;
  VersionLabel newVersionLabel;
  int32_t requiredSpace;
  int16_t entryCount;
  std::vector<FileEntry> entries;
  std::string descriptionFileName;
  std::string programFileName;
  std::string bugListFileName;
  std::string journalFileName;      // ".JNL": the commit's journal
  std::string journalTempFileName;  // ".JNT": the journal while it is written
  std::string checksumFileName;     // ".SUM": checksums of the old and new files
  std::string bytesRead;  // every byte the loader consumed, in order
};

// True when the two first bytes of a description file mark the tagged
// layout: a lower-case ASCII letter, then an ASCII digit.
bool isFormatTag(unsigned char first, unsigned char second);

// Finds the one *.pdf file of the current directory and fills *info from
// it, testing the free space and the names. Returns false after printing
// exactly one message line; *info is then not to be used.
bool loadUpgradeInfo(UpgradeInfo* info);

// Decodes description bytes already read (for instance from a journal)
// under the given file name, with no free-space test and no directory
// search. Prints the loader's messages; returns false on any failure.
bool decodeUpgradeInfo(const std::string& bytes, const std::string& fileName,
                       UpgradeInfo* info);

// label = version[0] "." version[1] version[2] NUL; no test of the bytes.
void makeVersionLabel(VersionLabel* label, const char* version);

// The description file's name with everything from its first "." replaced
// by `suffix` (one of the suffixes above).
std::string deriveName(const std::string& descriptionFileName, const char* suffix);

// Encodes a description in the tagged layout (tag "u1") from the fields of
// *info (names, versions, space, entries). For the authoring tool.
std::string encodeTaggedDescription(const UpgradeInfo& info);
