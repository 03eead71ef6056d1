// The commit's journal: written right before the commit's first change, it
// holds what a later run needs to finish a commit that was interrupted (the
// description file's name and bytes). Its layout, little-endian:
//
//   offset     size  field
//   0          8     magic "UPKJNL\r\n"
//   8          2     n: length of the description file's name (1 to 255)
//   10         n     the description file's name, as the search found it
//   10+n       4     m: length of the description bytes (at most kJournalMaxDescription)
//   14+n       m     the description file's bytes as the loader read them
//   14+n+m     4     CRC-32 (IEEE, as in zip) of every byte before it
//
// The file ends there: a journal of any other length is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "description/upgrade_info.h"

constexpr char kJournalMagic[] = "UPKJNL\r\n";
constexpr size_t kJournalMagicSize = sizeof kJournalMagic - 1;
constexpr size_t kJournalMaxName = 255;
// The longest description: the tagged header and 32767 entries.
constexpr size_t kJournalMaxDescription = kTaggedHeaderSize + 32767 * kFileEntrySize;
constexpr size_t kJournalFixedSize = kJournalMagicSize + 2 + 4 + 4;
constexpr size_t kJournalMaxSize = kJournalFixedSize + kJournalMaxName + kJournalMaxDescription;

struct Journal {
  std::string descriptionFileName;
  std::string descriptionBytes;
};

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

// Writes the journal of info under info.journalFileName, durably (through
// its temporary name, flushed, renamed, directory flushed). False on any
// failure, and also when a file under the journal's name, or a temporary
// file that is no leftover journal, is in the way; no journal is then left
// and no file is replaced.
bool writeJournal(const UpgradeInfo& info);
