/*
 * Turns code page 437 names into wide names, runs Win32 file calls on them and records a failure
 * text or error code when a step fails. A name passes from openRegularFile through findEntry to
 * toWideName, so a refused name stops there, before any search or open. The entry's own spelling
 * then comes back through fromWideName for the open. removeFileNamed takes a name that is already
 * wide and makes no such check. The last two functions move a handle into a C runtime descriptor
 * and read it back.
 */
#include "platform/winfs.h"

#include <fcntl.h>
#include <io.h>
#include <string.h>

#include "platform/codepage.h"
#include "platform/failure.h"

namespace {

constexpr wchar_t kForbidden[] = L"<>:\"/\\|?*";
constexpr char kNoWindowsName[] = "not a name Windows gives to a file of this folder";
constexpr char kNotRegular[] = "not a regular file";
constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

// The names Windows takes as devices in every directory, with or without
// an extension.
constexpr const char* kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
constexpr const char* kNumberedDevices[] = {"COM", "LPT"};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares what stands before the first dot, in capitals and without trailing blanks: "con .txt"
// gives CON and is a device, "CONSOLE" is not.
bool isDeviceName(const char* name) {
  std::string stem;
  for (const char* p = name; *p != '\0' && *p != '.'; ++p) stem.push_back(upper(*p));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* d : kDeviceNames) {
    if (stem == d) return true;
  }
  for (const char* d : kNumberedDevices) {
    // COM1 to COM9 and LPT1 to LPT9 match, COM0 and COM10 do not. The size test comes first, so
    // stem[3] exists.
    if (stem.size() == 4 && stem.compare(0, 3, d) == 0 && stem[3] >= '1' && stem[3] <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool toWideName(const char* name, std::wstring* wide) {
  wide->clear();
  size_t n = strlen(name);
  // The test for an empty name must come first, since the next two read name[n - 1].
  if (n == 0 || name[n - 1] == '.' || name[n - 1] == ' ' || isDeviceName(name)) {
    recordFailureText(kNoWindowsName);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = cp437ToUnicode(static_cast<unsigned char>(name[i]));
    if (cp < kFirstPrintable || wcschr(kForbidden, static_cast<wchar_t>(cp)) != nullptr) {
      recordFailureText(kNoWindowsName);
      // Here wide already holds the characters before the refused one, so it has a meaning for the
      // caller on true alone.
      return false;
    }
    wide->push_back(static_cast<wchar_t>(cp));
  }
  return true;
}

bool fromWideName(const wchar_t* wide, std::string* name) {
  name->clear();
  for (const wchar_t* p = wide; *p != L'\0'; ++p) {
    uint32_t cp = static_cast<uint32_t>(*p);
    unsigned char byte;
    // A surrogate is half of a character outside the 16-bit range and stands for no character by
    // itself.
    if ((cp >= kSurrogateFirst && cp <= kSurrogateLast) || !unicodeToCp437(cp, &byte)) {
      return false;
    }
    name->push_back(static_cast<char>(byte));
  }
  return true;
}

std::wstring cp437ToWide(const char* bytes, size_t n) {
  std::wstring out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<wchar_t>(cp437ToUnicode(static_cast<unsigned char>(bytes[i]))));
  }
  return out;
}

bool findEntry(const char* name, std::wstring* wideOnDisk, std::string* onDisk) {
  std::wstring wide;
  if (!toWideName(name, &wide)) return false;
  WIN32_FIND_DATAW data;
  // toWideName has refused * and ?, so the search cannot match by pattern and finds at most the
  // one entry named.
  HANDLE h = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    recordFailure(static_cast<int>(GetLastError()));
    return false;
  }
  FindClose(h);
  // The search also matches a file's short 8.3 alias; the entry is then
  // named by its own name, which the data cannot always spell.
  if (fromWideName(data.cFileName, onDisk)) {
    *wideOnDisk = data.cFileName;
  } else {
    *wideOnDisk = wide;
    *onDisk = name;
  }
  return true;
}

HANDLE openRegularFile(const char* name) {
  std::wstring wide;
  std::string onDisk;
  if (!findEntry(name, &wide, &onDisk)) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    recordFailure(static_cast<int>(GetLastError()));
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info;
  // The handle must be a disk file before its attributes count, and info is read after the call
  // that fills it has succeeded.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    recordFailureText(kNotRegular);
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool removeFileNamed(const std::wstring& wide) {
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    recordFailure(static_cast<int>(error));
    // A file that was not there counts as removed, though the error is recorded all the same; any
    // other error, such as a missing path, gives false.
    return error == ERROR_FILE_NOT_FOUND;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    recordFailure(ERROR_DIRECTORY);
    return false;
  }
  // A read-only file cannot be deleted on Windows; on Linux the directory
  // decides, and the program deletes only the files its run owns.
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  if (DeleteFileW(wide.c_str())) return true;
  recordFailure(static_cast<int>(GetLastError()));
  // The file stays, so its read-only mark is put back. The delete's error is recorded first,
  // because this call may change the last error.
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(wide.c_str(), attrs);
  return false;
}

int descriptorOf(HANDLE h) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  // No descriptor took the handle over, so it is closed here; the caller must not use or close it
  // after this call, whatever the result.
  if (fd < 0) CloseHandle(h);
  return fd;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
