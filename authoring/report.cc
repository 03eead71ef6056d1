/*
 * Gathers findings into a FileReport through the add functions, then walks the finished tree to
 * print it as text or JSON. The add functions append to items in call order, and printing keeps
 * that order within each section. The intact flag is set while gathering; the printers read it and
 * do not work it out from the items. Both forms descend through members by recursion. In JSON,
 * every string taken from a report passes through jsonString, which expects UTF-8, so code page
 * 437 text is converted before it.
 */
#include "authoring/report.h"

#include <cinttypes>
#include <cstdio>

#include "authoring/output.h"
#include "platform/codepage.h"

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3. A continuation byte
  // such as 0x80 fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The size check keeps the loop below inside the string. Leads 0xC0 and 0xC1 are refused because
  // they could only spell ASCII in two bytes.
  if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A JSON string of UTF-8 text; a byte that is no part of UTF-8 (a file
// name may hold any) becomes U+FFFD.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < kFirstPrintable) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (size_t n = utf8Length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      appendUtf8(kReplacementCharacter, &out);
      // Only one byte is skipped, so the byte after a broken sequence is examined afresh: E2 41
      // gives U+FFFD and then "A".
      ++i;
    }
  }
  return out + "\"";
}

std::string jsonValue(const ReportValue& v) {
  switch (v.type) {
    case ReportValue::Type::Number: return std::to_string(v.number);
    // Without the conversion, a lone code page 437 byte such as 0x81 would fail as UTF-8 and be
    // lost as U+FFFD.
    case ReportValue::Type::Text: return jsonString(cp437ToUtf8(v.text));
    case ReportValue::Type::Names: {
      std::string out = "{";
      for (size_t i = 0; i < v.names.size(); ++i) {
        if (i > 0) out += ", ";
        out += jsonString(v.names[i].first) + ": " + jsonString(cp437ToUtf8(v.names[i].second));
      }
      return out + "}";
    }
    case ReportValue::Type::None: break;
  }
  return "null";
}

std::string jsonOffset(int64_t offset) {
  return offset == kNoOffset ? "null" : std::to_string(offset);
}

// Ends without a comma or line break; the caller places those between objects. Each pass over the
// items picks out the kinds for one array.
void printJson(const FileReport& r, int depth) {
  std::string pad(static_cast<size_t>(depth) * 2, ' ');
  printOut("%s{\"path\": %s, \"kind\": %s, \"size\": %s, ", pad.c_str(), jsonString(r.path).c_str(),
         jsonString(r.kind).c_str(), jsonOffset(r.size).c_str());
  // The key is left out, not null, when there is no mode. The number is decimal, so mode 0755
  // appears as 493.
  if (r.mode != kNoOffset) printOut("\"mode\": %" PRId64 ", ", r.mode);
  printOut("\"intact\": %s,\n%s \"fields\": [", r.intact ? "true" : "false", pad.c_str());
  // The separator is empty until an item has been printed, so skipped items cannot leave a stray
  // comma.
  const char* sep = "";
  for (const ReportItem& item : r.items) {
    if (item.kind != ReportItem::Kind::Field) continue;
    printOut("%s\n%s   {\"offset\": %s, \"name\": %s, \"value\": %s, \"text\": %s}", sep, pad.c_str(),
           jsonOffset(item.offset).c_str(), jsonString(item.name).c_str(),
           jsonValue(item.value).c_str(), jsonString(item.text).c_str());
    sep = ",";
  }
  printOut("],\n%s \"problems\": [", pad.c_str());
  sep = "";
  for (const ReportItem& item : r.items) {
    if (item.kind != ReportItem::Kind::Problem && item.kind != ReportItem::Kind::Verdict) continue;
    printOut("%s\n%s   {\"offset\": %s, \"message\": %s}", sep, pad.c_str(),
           jsonOffset(item.offset).c_str(), jsonString(item.text).c_str());
    sep = ",";
  }
  printOut("],\n%s \"notes\": [", pad.c_str());
  sep = "";
  for (const ReportItem& item : r.items) {
    if (item.kind != ReportItem::Kind::Note) continue;
    printOut("%s%s", sep, jsonString(item.text).c_str());
    sep = ", ";
  }
  printOut("]");
  // Chosen by kind, not by count, so an empty directory still gets an empty "members" array.
  if (r.kind == "directory" || r.kind == "archive") {
    printOut(",\n%s \"members\": [", pad.c_str());
    for (size_t i = 0; i < r.members.size(); ++i) {
      printOut("%s\n", i > 0 ? "," : "");
      printJson(r.members[i], depth + 2);
    }
    printOut("]");
  }
  printOut("}");
}

}  // namespace

void addField(FileReport* r, int64_t offset, const std::string& name, const std::string& text,
              ReportValue value) {
  r->items.push_back({ReportItem::Kind::Field, offset, name, text, std::move(value)});
}

// Marks this report alone; a set that holds it as a member must have its own flag cleared by
// whoever adds it.
void addProblem(FileReport* r, int64_t offset, const std::string& text) {
  r->items.push_back({ReportItem::Kind::Problem, offset, "", text, ReportValue()});
  r->intact = false;
}

void addVerdict(FileReport* r, const std::string& text) {
  r->items.push_back({ReportItem::Kind::Verdict, kNoOffset, "", text, ReportValue()});
  r->intact = false;
}

void addNote(FileReport* r, const std::string& text) {
  r->items.push_back({ReportItem::Kind::Note, kNoOffset, "", text, ReportValue()});
}

ReportValue numberValue(int64_t n) {
  ReportValue v;
  v.type = ReportValue::Type::Number;
  v.number = n;
  return v;
}

// Takes the raw bytes of the file. Text already in UTF-8 would be converted a second time by
// jsonValue.
ReportValue textValue(const std::string& cp437) {
  ReportValue v;
  v.type = ReportValue::Type::Text;
  v.text = cp437;
  return v;
}

void printReportText(const FileReport& r) {
  printOut("%s: %s\n", r.path.c_str(), r.heading.c_str());
  for (const ReportItem& item : r.items) {
    switch (item.kind) {
      case ReportItem::Kind::Field:
        // Without an offset the number column is dropped, not left blank, so the name starts
        // further left.
        if (item.offset == kNoOffset) {
          printOut("  %-14s %s\n", item.name.c_str(), item.text.c_str());
        } else {
          printOut("  %8" PRId64 "  %-14s %s\n", item.offset, item.name.c_str(), item.text.c_str());
        }
        break;
      case ReportItem::Kind::Problem:
        if (item.offset == kNoOffset) {
          printOut("  DAMAGED: %s\n", item.text.c_str());
        } else {
          printOut("  DAMAGED at offset %" PRId64 ": %s\n", item.offset, item.text.c_str());
        }
        break;
      case ReportItem::Kind::Verdict:
      case ReportItem::Kind::Note: printOut("  %s\n", item.text.c_str()); break;
    }
  }
  for (const FileReport& m : r.members) {
    printOut("\n");
    printReportText(m);
  }
}

void printReportJson(const std::vector<FileReport>& reports) {
  bool intact = true;
  printOut("{\"files\": [");
  for (size_t i = 0; i < reports.size(); ++i) {
    printOut("%s\n", i > 0 ? "," : "");
    printJson(reports[i], 1);
    // Looks at top-level flags only, and an empty list counts as intact.
    intact = intact && reports[i].intact;
  }
  printOut("],\n \"intact\": %s}\n", intact ? "true" : "false");
}
