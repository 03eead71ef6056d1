// Files and names of the current directory on Windows. The system matches
// names without regard to letter case, so its own lookup is the DOS way;
// a directory there cannot hold two names that differ only in case.
#include "platform/files.h"

#include <string.h>
#include <windows.h>

#include <algorithm>

#include "platform/failure.h"
#include "platform/winfs.h"

namespace {

constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
// Hidden and system files are no ordinary files of a directory search.
constexpr DWORD kNotOrdinary =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool endsWithIgnoringCase(const char* name, const char* suffix) {
  size_t n = strlen(name);
  size_t k = strlen(suffix);
  return n > k && sameNameIgnoringCase(name + n - k, suffix);
}

// True for a regular file, a link counting as what it points to.
bool isRegularWide(const std::wstring& wide) {
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return regular;
}

// The answers of a system that has no flush of a directory: not an error of
// the disk.
bool refusesDirectoryFlush(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

// The entry itself, a link or junction not followed, for its attributes.
HANDLE openEntryItself(const std::wstring& wide) {
  return CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// True when the system has no flush of a directory; otherwise records why
// the flush failed.
bool flushRefusedOrRecorded(DWORD error) {
  if (refusesDirectoryFlush(error)) return true;
  recordFailure(static_cast<int>(error));
  return false;
}

bool writeAllTo(HANDLE h, const char* data, size_t n) {
  while (n > 0) {
    DWORD chunk = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteFile(h, data, chunk, &done, nullptr) || done == 0) return false;
    data += done;
    n -= done;
  }
  return true;
}

}  // namespace

bool lookupName(const char* name, std::string* onDisk) {
  std::wstring wide;
  return findEntry(name, &wide, onDisk);
}

// The system's lookup searches an index already (NTFS keeps a directory
// as a B-tree): nothing to keep.
void keepNameIndex() {}

std::vector<std::string> findFilesWithSuffix(const char* suffix) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(L"*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name;
    if ((data.dwFileAttributes & kNotOrdinary) != 0 || data.cFileName[0] == L'.' ||
        !fromWideName(data.cFileName, &name) || !endsWithIgnoringCase(name.c_str(), suffix)) {
      continue;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        !isRegularWide(data.cFileName)) {
      continue;
    }
    names.push_back(name);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

bool canOpenForReading(const char* name) {
  HANDLE h = openRegularFile(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool deleteFile(const char* name) {
  std::wstring wide;
  std::string onDisk;
  return findEntry(name, &wide, &onDisk) && removeFileNamed(wide);
}

bool deleteFileExactly(const char* name) {
  // Windows matches the name without regard to letter case in any case; a
  // directory of this system cannot hold a second name that differs only so.
  std::wstring wide;
  if (!toWideName(name, &wide) || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return removeFileNamed(wide);
}

bool renameOver(const char* from, const char* to) {
  std::wstring source, dest;
  std::string onDisk;
  if (!toWideName(from, &source)) return false;
  if (!findEntry(to, &dest, &onDisk) && !toWideName(to, &dest)) return false;
  // Windows refuses to replace a read-only file. The new file already
  // carries the target's attributes (see createOutput), so the old one's
  // read-only attribute is lifted only for the move, and put back when the
  // move fails.
  DWORD attrs = GetFileAttributesW(dest.c_str());
  bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
                  (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (readOnly) SetFileAttributesW(dest.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExW(source.c_str(), dest.c_str(), kMoveFlags)) return true;
  recordFailure(static_cast<int>(GetLastError()));
  if (readOnly) SetFileAttributesW(dest.c_str(), attrs);
  return false;
}

bool syncCurrentDirectory() {
  // Every move above is made write-through: it returns once NTFS has the
  // new name on the disk, and NTFS replays its log of directory changes in
  // their order after a crash. A directory handle takes a flush of its own
  // on the systems that allow one; where the system refuses a directory
  // flush as such, the write-through moves have done its work.
  HANDLE h = CreateFileW(L".", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return flushRefusedOrRecorded(GetLastError());
  bool ok = FlushFileBuffers(h) != 0 || flushRefusedOrRecorded(GetLastError());
  CloseHandle(h);
  return ok;
}

bool freeSpace(uint64_t* bytes) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(L".", &available, &total, &free)) {
    recordFailure(static_cast<int>(GetLastError()));
    return false;
  }
  *bytes = available.QuadPart;
  return true;
}

uint64_t spaceFreedByDeleting(const char* name) {
  std::wstring wide;
  if (!toWideName(name, &wide)) return 0;
  HANDLE h = openEntryItself(wide);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag;
  FILE_STANDARD_INFO standard;
  uint64_t freed = 0;
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.NumberOfLinks == 1) {
    freed = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
  }
  CloseHandle(h);
  return freed;
}

bool isRegularFileExactly(const char* name) {
  std::wstring wide;
  if (!toWideName(name, &wide)) return false;
  HANDLE h = openEntryItself(wide);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  bool regular = GetFileType(h) == FILE_TYPE_DISK &&
                 GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                 (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(h);
  return regular;
}

bool isRegularFile(const char* name) {
  std::wstring wide;
  std::string onDisk;
  return findEntry(name, &wide, &onDisk) && isRegularWide(wide);
}

bool readWholeFile(const char* name, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  HANDLE h = openRegularFile(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  char chunk[8192];
  while (bytes->size() <= maxBytes) {
    size_t want = maxBytes + 1 - bytes->size();
    DWORD got = 0;
    if (!ReadFile(h, chunk, static_cast<DWORD>(want < sizeof chunk ? want : sizeof chunk), &got,
                  nullptr)) {
      recordFailure(static_cast<int>(GetLastError()));
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes->append(chunk, got);
  }
  CloseHandle(h);
  return ok;
}

bool writeFileDurably(const char* tempName, const char* finalName, const std::string& bytes) {
  std::wstring temp, final;
  if (!toWideName(tempName, &temp) || !toWideName(finalName, &final)) return false;
  if (!removeFileNamed(temp)) return false;
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    recordFailure(static_cast<int>(GetLastError()));
    return false;
  }
  bool ok = writeAllTo(h, bytes.data(), bytes.size()) && FlushFileBuffers(h);
  ok = CloseHandle(h) && ok;
  // A write-through move returns once the new name is on the disk, which
  // is what the directory flush does on Linux.
  ok = ok && MoveFileExW(temp.c_str(), final.c_str(), kMoveFlags);
  if (!ok) {
    recordFailure(static_cast<int>(GetLastError()));
    DeleteFileW(temp.c_str());
  }
  return ok;
}
