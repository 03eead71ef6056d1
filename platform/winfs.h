// Windows only, and only for platform/: names of the upgrade data (code page
// 437 bytes) as the wide-character names the Win32 calls take, and back, and
// the file steps that the files and the streams share.
#pragma once

#include <windows.h>

#include <string>

// The wide name for a code page 437 name of the current directory. False
// when Windows would read the name as something else than a file of this
// directory (a character it forbids in names, a drive or stream colon, a
// trailing dot or blank that it strips, a device such as CON or NUL).
bool toWideName(const char* name, std::wstring* wide);

// The code page 437 name for a wide directory entry name; false when a
// character has no code page 437 byte (such a file cannot be named by the
// data).
bool fromWideName(const wchar_t* wide, std::string* name);

// The wide text of code page 437 bytes, for the console.
std::wstring cp437ToWide(const char* bytes, size_t n);

// The name of an existing directory entry of any kind (the system's lookup,
// which ignores letter case): true with the entry's own name in both forms.
bool findEntry(const char* name, std::wstring* wideOnDisk, std::string* onDisk);

// Opens an existing regular file (a link counts as what it points to) for
// reading, sharing it with readers, writers and deleters. A directory or a
// device (CON, a pipe) does not open. INVALID_HANDLE_VALUE when it fails.
HANDLE openRegularFile(const char* name);

// Removes a file or link of exactly this name, read-only or not; a
// directory stays. True when no such file is left.
bool removeFileNamed(const std::wstring& wide);

// Wraps a handle in a C runtime descriptor, for the records that hold one,
// and back. The descriptor owns the handle: _close closes both.
int descriptorOf(HANDLE h);
HANDLE handleOf(int fd);
