// DOS file names as an upgrade may hold them, and the choice of the names
// that mkupgrade writes.
#pragma once

#include <set>
#include <string>

constexpr size_t kDosBaseMax = 8;
constexpr size_t kDosExtensionMax = 3;

// True for a DOS 8.3 name: 1 to 8 name characters, optionally a dot and 1
// to 3 more; letters of either case, digits and ! # $ % & ' ( ) - @ ^ _ `
// { } ~. A DOS device name (CON, NUL, COM1 ...) with any extension is no
// file name and fails.
bool isDos83Name(const std::string& name);

// True for the part before the dot of a DOS 8.3 name (1 to 8 characters).
bool isDosBaseName(const std::string& base);

// ASCII upper case, which is also how DOS compares names.
std::string upperAscii(const std::string& name);

// True when a name ends in `suffix` (ASCII letter case ignored) after at
// least one character.
bool hasSuffix(const std::string& name, const char* suffix);

// True when a name ends in the description's suffix (any case) after at
// least one character: the upgrade program would take it for a description.
bool hasDescriptionSuffix(const std::string& name);

// The names already in use, compared ignoring ASCII letter case.
struct NameSet {
  std::set<std::string> upper;
  bool contains(const std::string& name) const { return upper.count(upperAscii(name)) > 0; }
  void add(const std::string& name) { upper.insert(upperAscii(name)); }
};

// A new 8.3 name for a file made from `target` (a DOS 8.3 name): the
// target's base with `extension`, or with the extension's first letter and
// a two-digit number, or a numbered name of `fallbackBase`; the first one
// that `taken` lacks. It is added to `taken`. Empty when none is free.
std::string pickName(const std::string& target, const char* extension,
                     const char* fallbackBase, NameSet* taken);
