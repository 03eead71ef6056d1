// What `mkupgrade inspect` finds, gathered while it reads and printed
// afterwards, either as the text form or as one JSON document: both carry
// the same facts. Printing goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr int64_t kNoOffset = -1;

// A field's value as a release script reads it.
struct ReportValue {
  enum class Type { None, Number, Text, Names } type = Type::None;
  int64_t number = 0;
  std::string text;  // code page 437 bytes, as the file holds them
  std::vector<std::pair<std::string, std::string>> names;  // key, code page 437 text
};

struct ReportItem {
  // A Verdict is the upgrade program's own word on a file it refuses: a
  // note in the text form, a problem in JSON.
  enum class Kind { Field, Problem, Verdict, Note } kind = Kind::Note;
  int64_t offset = kNoOffset;
  std::string name;   // a field's name
  std::string text;   // as the text form shows it (UTF-8 or ASCII)
  ReportValue value;  // a field's value
};

struct FileReport {
  std::string path;
  std::string kind;         // description, patch, journal, program, bug-fix list, ...
  std::string heading;      // the text form's first line, after "PATH: "
  int64_t size = kNoOffset; // bytes; kNoOffset for a directory
  int64_t mode = kNoOffset; // an archive entry's stored Unix mode, or kNoOffset
  bool intact = true;
  std::vector<ReportItem> items;
  std::vector<FileReport> members;  // the files of a directory or archive
};

void addField(FileReport* r, int64_t offset, const std::string& name, const std::string& text,
              ReportValue value = ReportValue());
// A problem makes the file damaged.
void addProblem(FileReport* r, int64_t offset, const std::string& text);
void addNote(FileReport* r, const std::string& text);
// The upgrade program refuses the file for the reason given; it is damaged.
void addVerdict(FileReport* r, const std::string& text);

ReportValue numberValue(int64_t n);
ReportValue textValue(const std::string& cp437);

// The text form: the heading, then one line per item (a field without an
// offset is a fact about the file as a whole); then each member's
// own report, after a blank line.
void printReportText(const FileReport& r);

// One JSON object {"files": [...], "intact": ...} for all reports; the
// keys are those the manual page lists.
void printReportJson(const std::vector<FileReport>& reports);
