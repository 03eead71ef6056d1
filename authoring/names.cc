/*
 * Tests names against the DOS 8.3 rules and picks unused ones for new files. The checks build on
 * each other: a full name is split at its dot, the base is tested for length, characters and
 * device names, the extension for length and characters. pickName puts each candidate through that
 * test and through the caller's NameSet, which it also updates, so calls that share one set get
 * distinct names.
 */
#include "authoring/names.h"

#include <cstdio>
#include <cstring>

#include "description/upgrade_info.h"

namespace {

constexpr const char* kDeviceNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1",
                                        "COM2", "COM3", "COM4", "LPT1", "LPT2",   "LPT3"};
constexpr int kNumberedExtensions = 100;  // X00 to X99
constexpr int kFallbackNames = 100000;    // BASE00000 style, within 8 characters
constexpr char kDosSpecials[] = "!#$%&'()-@^_`{}~";

bool isDosChar(char c) {
  // strchr also finds a string's terminator, so without the '\0' test a NUL byte inside a name
  // would pass as a special character.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr(kDosSpecials, c) != nullptr);
}

bool allDosChars(const std::string& s) {
  for (char c : s) {
    if (!isDosChar(c)) return false;
  }
  return true;
}

std::string baseOf(const std::string& name) { return name.substr(0, name.find('.')); }

}  // namespace

std::string upperAscii(const std::string& name) {
  std::string u = name;
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

bool isDosBaseName(const std::string& base) {
  if (base.empty() || base.size() > kDosBaseMax || !allDosChars(base)) return false;
  std::string upper = upperAscii(base);
  for (const char* device : kDeviceNames) {
    if (upper == device) return false;
  }
  return true;
}

bool isDos83Name(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos) return isDosBaseName(name);
  // The split is at the first dot, so any later dot lands in the extension and fails there:
  // "A.B.C" has the extension "B.C".
  std::string extension = name.substr(dot + 1);
  return isDosBaseName(name.substr(0, dot)) && !extension.empty() &&
         extension.size() <= kDosExtensionMax && allDosChars(extension);
}

std::string pickName(const std::string& target, const char* extension,
                     const char* fallbackBase, NameSet* taken) {
  std::string base = upperAscii(baseOf(target));
  auto tryName = [&](const std::string& candidate) {
    if (!isDos83Name(candidate) || taken->contains(candidate)) return false;
    taken->add(candidate);
    return true;
  };
  std::string candidate = base + "." + extension;
  if (tryName(candidate)) return candidate;
  for (int k = 0; k < kNumberedExtensions; ++k) {
    char ext[8];
    // With the extension "PAT", the base SETUP is tried as SETUP.P00 up to SETUP.P99.
    snprintf(ext, sizeof ext, "%c%02d", extension[0], k);
    candidate = base + "." + ext;
    if (tryName(candidate)) return candidate;
  }
  for (int k = 0; k < kFallbackNames; ++k) {
    char name[16];
    // Three characters of the base and five digits fill the 8 allowed; a k of 100000 would need a
    // ninth.
    snprintf(name, sizeof name, "%.3s%05d.%s", fallbackBase, k, extension);
    if (tryName(name)) return name;
  }
  return "";
}

bool hasSuffix(const std::string& name, const char* suffix) {
  size_t k = strlen(suffix);
  return name.size() > k && upperAscii(name.substr(name.size() - k)) == upperAscii(suffix);
}

bool hasDescriptionSuffix(const std::string& name) { return hasSuffix(name, kDescriptionSuffix); }
