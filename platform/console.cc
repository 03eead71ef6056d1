#include "platform/console.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "platform/codepage.h"

namespace {

bool gUtf8 = false;

// The environment variables that name the character set, strongest first,
// as the C library reads them for LC_CTYPE.
constexpr const char* kCtypeVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

bool isUtf8Codeset(const char* codeset, size_t n) {
  return (n == 5 && strncasecmp(codeset, "UTF-8", n) == 0) ||
         (n == 4 && strncasecmp(codeset, "UTF8", n) == 0);
}

// Without the locale's files (a static program in a bare root, or a locale
// that is not installed) the C library stays in the C locale. The locale's
// name still says what the terminal expects: "language_TERRITORY.codeset@modifier".
bool environmentNamesUtf8() {
  for (const char* variable : kCtypeVariables) {
    const char* name = getenv(variable);
    if (name == nullptr || *name == '\0') continue;
    const char* dot = strchr(name, '.');
    if (dot == nullptr) return false;
    const char* codeset = dot + 1;
    return isUtf8Codeset(codeset, strcspn(codeset, "@"));
  }
  return false;
}

void writeAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(STDOUT_FILENO, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe or a full disk under a redirect: keep going
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
}

}  // namespace

void consoleInit() {
  // One category the C library cannot load fails the whole call; the
  // character set is then read on its own.
  if (setlocale(LC_ALL, "") != nullptr || setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    gUtf8 = codeset != nullptr && isUtf8Codeset(codeset, strlen(codeset));
  } else {
    gUtf8 = environmentNamesUtf8();
  }
  signal(SIGPIPE, SIG_IGN);
}

bool consoleIsUtf8() { return gUtf8; }

void consoleWrite(const char* bytes, size_t n) {
  if (!gUtf8) {
    writeAll(bytes, n);
    return;
  }
  std::string out;
  out.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      appendUtf8(cp437ToUnicode(c), &out);
    }
  }
  writeAll(out.data(), out.size());
}

void consolePut(const char* text) { consoleWrite(text, strlen(text)); }

void consolePrintf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    consoleWrite(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  consoleWrite(big.data(), static_cast<size_t>(n));
}
