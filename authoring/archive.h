// The upgrade as one ZIP archive, written and read with libzip: every file
// at the archive's top level under its shipped name, with the Unix
// permission bits that unzip gives it when it unpacks. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ArchiveMember {
  std::string name;   // its name in the archive, and so on unpacking
  std::string path;   // the file that holds its bytes
  uint32_t mode = 0;  // Unix permission bits
};

// An archive written under a temporary name, waiting to be published.
struct StagedArchive {
  std::string tempDir;     // the temporary directory beside the target
  std::string stagedPath;  // the finished archive inside it
  std::string finalPath;   // the name it gets when published
};

// Writes the members, in order, into an archive in a new temporary
// directory (named tempPrefix and six random characters) beside zipPath,
// then reads it back, compares every member with its file, and flushes it
// to the disk. `cancelled` is asked now and then while the archive is
// written; when it says yes, the writing stops. Unless quiet, a large
// archive shows the progress line. False with *error set when anything
// fails; the temporary directory is then gone.
bool stageArchive(const std::string& zipPath, const std::vector<ArchiveMember>& members,
                  const char* tempPrefix, bool (*cancelled)(), bool quiet,
                  StagedArchive* staged, std::string* error);

// Renames the staged archive to its final name, which must still be free,
// and removes the temporary directory. False with *error set when it
// cannot; the staged archive stays for discardArchive then.
bool publishArchive(StagedArchive* staged, std::string* error);

// Removes the temporary directory and what it holds.
void discardArchive(StagedArchive* staged);

// True when the file begins as a ZIP archive does (a local file header, or
// the end record of an empty archive).
bool looksLikeArchive(const std::string& path);

struct ArchiveEntry {
  std::string name;         // as stored, which may be any bytes
  int64_t size = 0;         // uncompressed
  bool unixMode = false;    // the entry was made on Unix and stores a mode
  uint32_t mode = 0;        // its permission bits, when unixMode
  bool regularFile = true;  // false for a directory or a link entry
};

// An archive opened for reading.
struct ArchiveReader {
  void* zip = nullptr;  // libzip's handle
};

// Opens an archive and lists its entries in their stored order, after
// libzip's consistency check. False with *error set when it is no readable
// archive; the reader is closed then.
bool openArchive(const std::string& zipPath, ArchiveReader* reader,
                 std::vector<ArchiveEntry>* entries, std::string* error);

// Unpacks entry `index` into a new file at `toPath` (mode 0600), checking
// its CRC. False with *error set; no file is left then.
bool extractEntry(ArchiveReader* reader, int64_t index, const std::string& toPath,
                  std::string* error);

void closeArchive(ArchiveReader* reader);
