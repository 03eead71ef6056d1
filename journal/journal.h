// The commit's journal: written right before the commit's first change, it
// holds what a later run needs to finish a commit that was interrupted and
// to prove each step: the description file's name and bytes (whose entries
// name each output exactly as it was created), and for each entry the size
// and CRC-32C of the new file. Its layout, little-endian:
//
//   offset     size  field
//   0          8     magic "UPKJNL\r\n"
//   8          2     n: length of the description file's name (1 to 255)
//   10         n     the description file's name, as the search found it
//   10+n       4     m: length of the description bytes (at most kJournalMaxDescription)
//   14+n       m     the description file's bytes as the loader read them
//   14+n+m     4     k: count of entry records (at most kJournalMaxEntries)
//   18+n+m     12k   per entry, in list order: 8 bytes the new file's size,
//                    4 bytes the CRC-32C of its contents
//   18+n+m+12k 4     CRC-32 (IEEE, as in zip) of every byte before it
//
// The file ends there: a journal of any other length is damaged, and so is
// one of the earlier layout without entry records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "description/upgrade_info.h"

constexpr char kJournalMagic[] = "UPKJNL\r\n";
constexpr size_t kJournalMagicSize = sizeof kJournalMagic - 1;
constexpr size_t kJournalMaxName = 255;
// The longest description: the tagged header and the most entries.
constexpr size_t kJournalMaxDescription = kTaggedHeaderSize + kMaxEntries * kFileEntrySize;
constexpr size_t kJournalMaxEntries = kMaxEntries;
constexpr size_t kJournalNameLengthSize = 2;
constexpr size_t kJournalLengthSize = 4;  // the description's length, the entry count, the CRC
constexpr size_t kJournalEntrySize = 8 + 4;
constexpr size_t kJournalFixedSize = kJournalMagicSize + kJournalNameLengthSize +
                                     3 * kJournalLengthSize;
constexpr size_t kJournalMaxSize = kJournalFixedSize + kJournalMaxName + kJournalMaxDescription +
                                   kJournalMaxEntries * kJournalEntrySize;

// What one entry's new file holds.
struct JournalEntry {
  uint64_t size = 0;
  uint32_t crc32c = 0;
};

struct Journal {
  std::string descriptionFileName;
  std::string descriptionBytes;
  std::vector<JournalEntry> entries;
};

// The size in bytes of the journal of a description of `descriptionBytes`
// bytes with `entries` entries, filed under a name of `nameLength` bytes.
constexpr size_t journalSize(size_t nameLength, size_t descriptionBytes, size_t entries) {
  return kJournalFixedSize + nameLength + descriptionBytes + entries * kJournalEntrySize;
}

enum class JournalCheck { Valid, NotAJournal, Damaged };

// CRC-32 as in zip and PNG (reflected polynomial 0xEDB88320).
uint32_t crc32Of(const void* data, size_t n);

// The bytes of a journal file. Pure.
std::string encodeJournal(const Journal& journal);

// Decodes the bytes of a journal file. Pure: no OS calls, prints nothing.
// NotAJournal when the bytes do not begin with the magic; Damaged when they
// do but are cut short, too long, hold a name of a bad length or fail the
// checksum, with *problem saying which (for the authoring tool's inspect).
// *journal is filled only for Valid.
JournalCheck decodeJournal(const std::string& bytes, Journal* journal, std::string* problem);

enum class JournalSearch { None, Found, Several, Damaged };

// Looks in the current directory for the journal, as the description search
// does for "*.pdf" but for "*.jnl". Files without the magic are ignored.
// Found: *name is the file and *journal its contents; Damaged: *name is the
// file that could not be read, fails its checks, or whose name is not the
// journal name of the description it holds; Several: two or more files have
// the magic. Prints nothing.
JournalSearch findJournal(std::string* name, Journal* journal);

// True when the file is empty or begins like a journal: a temporary journal
// left by a run killed while writing it. False for anything else.
bool isJournalLeftover(const char* name);

// Writes the journal of info, with one record per entry, under
// info.journalFileName, durably (through its temporary name, flushed,
// renamed, directory flushed). False on any failure, and also when a file
// under the journal's name, or a temporary file that is no leftover
// journal, is in the way; no journal is then left and no file is replaced.
bool writeJournal(const UpgradeInfo& info, const std::vector<JournalEntry>& entries);

// Looks at every *.pdf file of the current directory (as the description
// search does): true with *other set to the first one that is not the
// description the journal holds (its bytes differ, or it cannot be read).
// Prints nothing.
bool findOtherDescription(const Journal& journal, std::string* other);
