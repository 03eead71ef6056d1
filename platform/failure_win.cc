// Why the last file operation failed, on Windows: the Win32 error code a
// call left, worded by the system, or a wording of platform/'s own.
#include <windows.h>

#include <string>

#include "platform/codepage.h"
#include "platform/failure.h"

namespace {

DWORD gError = 0;
std::string gText;
constexpr DWORD kMaxWording = 512;

}  // namespace

std::string failureReason() {
  if (!gText.empty() || gError == 0) return gText;
  wchar_t text[kMaxWording];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           gError, 0, text, kMaxWording, nullptr);
  // The console writer takes code page 437; the system's wording ends in a
  // full stop and a line end, which the messages bring themselves.
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.')) --n;
  if (n == 0) return "error " + std::to_string(gError);
  std::string out;
  for (DWORD i = 0; i < n; ++i) {
    unsigned char byte;
    out.push_back(unicodeToCp437(static_cast<uint32_t>(text[i]), &byte) ? static_cast<char>(byte)
                                                                          : '?');
  }
  return out;
}

bool failureIsNothingToDelete() {
  return gText.empty() && (gError == ERROR_FILE_NOT_FOUND || gError == ERROR_PATH_NOT_FOUND ||
                           gError == ERROR_DIRECTORY);
}

void recordFailure(int error) {
  gError = static_cast<DWORD>(error);
  gText.clear();
}

void recordFailureText(const char* reason) {
  gError = 0;
  gText = reason;
}
