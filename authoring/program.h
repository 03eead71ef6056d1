// The upgrade programs mkupgrade ships: the systems it makes upgrades for,
// and what a program file is built for, read from its ELF headers (Linux)
// or its PE headers (Windows) without running it. Nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A system an upgrade can be made for; --target names it.
struct TargetSystem {
  const char* name;         // "linux-x86_64"
  uint16_t machine;         // e_machine of its ELF programs, or the PE machine
  bool windows = false;     // its programs are PE programs for Windows
};

// The known target with this name, or nullptr.
const TargetSystem* findTarget(const std::string& name);
// The known targets' names, for messages: "linux-x86_64, linux-arm64".
std::string targetNames();
// The target of the machine this mkupgrade was built for.
std::string ownTargetName();

struct ProgramFacts {
  int bits = 0;                     // 32 or 64
  bool bigEndian = false;
  uint16_t type = 0;                // e_type: 2 executable, 3 position independent
  uint16_t machine = 0;             // e_machine
  uint8_t osAbi = 0;                // e_ident[EI_OSABI]
  std::string abiNote;              // "Linux 3.2.0" from the GNU ABI note; empty: none
  std::string interpreter;          // PT_INTERP; empty: none
  std::vector<std::string> needed;  // DT_NEEDED, in order
  bool isLinux = false;             // a Linux (or System V) ABI, and no other system's note
  bool isWindows = false;           // a PE program; machine is the PE machine
  std::vector<std::string> systemLibraries;  // a PE program's imports that are Windows' own
  // A Windows program counts as static when it imports Windows' own DLLs
  // alone, which every Windows machine has.
  bool isStatic() const { return interpreter.empty() && needed.empty(); }
};

// Reads bytes [offset, offset + n) of the file into *out; false when the
// file is shorter or cannot be read.
using ReadAt = std::function<bool(uint64_t offset, size_t n, std::string* out)>;

// True when the first bytes are the ELF magic.
bool looksLikeElf(const std::string& firstBytes);
// True when the first bytes are the MZ magic of a DOS or Windows program.
bool looksLikePe(const std::string& firstBytes);

// Reads an ELF or PE file's headers. False, with *problem saying what, when
// it is neither or its headers are damaged.
bool readProgramFacts(const ReadAt& readAt, ProgramFacts* facts, std::string* problem);

// The same for the file at a path; a file that cannot be read is a problem too.
bool readProgramFactsOf(const std::string& path, ProgramFacts* facts, std::string* problem);

// True when the program file at a path applies delta bodies: it carries
// the delta decoder's mark (patchdata/delta.h). False when it does not, and
// when it cannot be read.
bool appliesDeltaBodies(const std::string& path);

// "x86-64", "arm64 (AArch64)", or "machine 1234" (ELF e_machine numbers and
// PE machine numbers do not overlap).
std::string machineName(uint16_t machine);
// The known target a program is for, or nullptr (not Linux, another machine).
const TargetSystem* targetOf(const ProgramFacts& facts);
// The system and machine for messages: "Linux on x86 (32-bit)", "FreeBSD
// 12.0.0 on x86-64", "another system (ELF OS/ABI 9) on arm64 (AArch64)".
std::string describeSystem(const ProgramFacts& facts);
