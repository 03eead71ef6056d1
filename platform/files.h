// Files and names of the current directory. Names from the upgrade data are
// found the DOS way: the exact name if a directory entry has it, otherwise
// the single entry whose name equals it when ASCII letter case is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when two names are equal once ASCII letters are folded to one case.
// Only ASCII letters fold, whatever the locale: the names are code page 437
// bytes, and a locale's own case rules (a Turkish dotless i, Latin-1
// accented letters) must not make two different names one.
bool sameNameIgnoringCase(const char* a, const char* b);

// The name with ASCII letters folded to lower case, for sets of names.
std::string foldNameCase(const char* name);

// The on-disk name for a name from the data: true with *onDisk set when the
// exact name or exactly one case-insensitive match exists; false otherwise.
bool lookupName(const char* name, std::string* onDisk);

// From now on the case-insensitive matches come from the directory as read
// at the first lookup that needed one (less the names removed since), so
// that every lookup costs a logarithm of the directory's size, not a read
// of it. For a run that holds the directory's lock: names created after
// that read are then found under their exact names only, which is how the
// run looks up the files it creates.
void keepNameIndex();

// Ordinary files of the current directory whose names end in `suffix`
// (compared ignoring ASCII case, with at least one character before it),
// in ascending byte order. Ordinary: a regular file, a symbolic link
// counting as what it points to, and a name that does not begin with ".".
std::vector<std::string> findFilesWithSuffix(const char* suffix);

// Opens and closes a name for reading, as a presence test: true only for a
// regular file that can be opened. Never blocks.
bool canOpenForReading(const char* name);

// Deletes a name (looked up the DOS way). True when a file was removed.
bool deleteFile(const char* name);

// Deletes exactly this name, never one that matches it only in letter case
// (for files this program created under that name). True when removed.
bool deleteFileExactly(const char* name);

// Renames the file of exactly the name `from` over `to` in one atomic step;
// `to` is looked up the DOS way and used as held when no such file exists.
// True on success.
bool renameOver(const char* from, const char* to);

// Flushes the current directory's entries to the disk. False on failure.
bool syncCurrentDirectory();

// The free bytes of the current directory's file system (statvfs: available
// blocks times fragment size). False when the query fails.
bool freeSpace(uint64_t* bytes);

// The disk space that deleting this exact name would give back: the blocks
// of a regular file that has no other link, 0 for anything else (a link,
// a directory, a missing name). Never fails.
uint64_t spaceFreedByDeleting(const char* name);

// True when a name (looked up the DOS way) is a regular file, a symbolic
// link counting as what it points to.
bool isRegularFile(const char* name);

// True when exactly this name is a regular file itself (not a link).
bool isRegularFileExactly(const char* name);

// Reads a whole regular file (looked up the DOS way) into *bytes, but never
// more than maxBytes + 1 bytes, so a caller can tell a file that is too
// large. False when it cannot be opened or read (or is no regular file).
bool readWholeFile(const char* name, size_t maxBytes, std::string* bytes);

// Puts bytes on the disk under finalName so that a crash leaves either no
// such file or the complete one: written under tempName (an existing file or
// link of that exact name is removed first; nothing is written through a
// link), flushed to the disk, renamed to finalName (exact names), and the
// directory flushed. False on any failure, with tempName removed again.
bool writeFileDurably(const char* tempName, const char* finalName, const std::string& bytes);
