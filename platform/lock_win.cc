// One upgrade at a time in a directory, on Windows: a named mutex whose name
// is the directory's identity (its volume's serial number and its file
// index), held until the process ends. Windows releases it when the process
// dies, so a killed run never leaves a stale lock, and no file is created.
#include "platform/lock.h"

#include <stdio.h>
#include <windows.h>

namespace {

constexpr size_t kNameSize = 64;

}  // namespace

DirectoryLock lockCurrentDirectory() {
  HANDLE dir = CreateFileW(L".", FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return DirectoryLock::Unsupported;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(dir, &info) != 0;
  CloseHandle(dir);
  if (!known) return DirectoryLock::Unsupported;
  wchar_t name[kNameSize];
  // Every session sees the same name, so that two users' runs exclude each
  // other too.
  swprintf(name, kNameSize, L"Global\\upkit-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
           info.nFileIndexHigh, info.nFileIndexLow);
  // The handle stays open for the rest of the process: closing it would
  // drop the lock.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return DirectoryLock::Unsupported;
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a run that died held it
      return DirectoryLock::Taken;
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return DirectoryLock::Busy;
    default:
      CloseHandle(mutex);
      return DirectoryLock::Unsupported;
  }
}
