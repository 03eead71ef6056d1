#include "platform/locale.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr size_t kIconvChunk = 4096;

// The environment variables that name the character set, strongest first,
// as the C library reads them for LC_CTYPE.
constexpr const char* kCtypeVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

bool gUtf8 = false;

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

}  // namespace

void setLocaleFromEnvironment() {
  // One category the C library cannot load fails the whole call; the
  // character set is then read on its own.
  if (setlocale(LC_ALL, "") != nullptr || setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    gUtf8 = codeset != nullptr && isUtf8Codeset(codeset, strlen(codeset));
  } else {
    gUtf8 = environmentNamesUtf8();
  }
}

bool localeIsUtf8() { return gUtf8; }

bool decodeLocaleText(const std::string& bytes, std::vector<uint32_t>* codePoints,
                      size_t* badOffset) {
  codePoints->clear();
  iconv_t cd = iconv_open("UTF-32LE", nl_langinfo(CODESET));
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *badOffset = 0;
    return false;
  }
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  bool ok = true;
  while (inLeft > 0) {
    char out[kIconvChunk];
    char* outPtr = out;
    size_t outLeft = sizeof out;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    size_t produced = sizeof out - outLeft;
    for (size_t i = 0; i + 4 <= produced; i += 4) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(out + i);
      codePoints->push_back(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 |
                            static_cast<uint32_t>(p[3]) << 24);
    }
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      *badOffset = static_cast<size_t>(in - bytes.data());
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}
