// Names compared the DOS way, the same on every system.
#include "platform/files.h"

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool sameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (foldAscii(*a) != foldAscii(*b)) return false;
  }
  return *a == *b;
}

std::string foldNameCase(const char* name) {
  std::string folded(name);
  for (char& c : folded) c = foldAscii(c);
  return folded;
}
