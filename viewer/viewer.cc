#include "viewer/viewer.h"

#include "messages/messages.h"
#include "platform/console.h"
#include "platform/keys.h"
#include "platform/textfile.h"

namespace {

constexpr size_t kPieceBufferSize = 120;  // a piece is at most 119 characters
constexpr int kPiecesPerPage = 23;
constexpr int kPageLines = 24;  // the prompt stands below them
constexpr char kPromptFormat[] = "%79s";

// Prints the padding and the page's prompt, then waits for the key that
// decides. Returns true when the user asks for the next page.
bool finishPage(int lines, bool moreMayFollow) {
  for (; lines < kPageLines; ++lines) consolePut("\n");
  consolePrintf(kPromptFormat, moreMayFollow ? MSG_MORE : MSG_END);
  if (!moreMayFollow) {
    readKey();
    return false;
  }
  for (;;) {
    int key = readKey();
    if (key == kKeyEscape) return false;
    if (key == kKeyEnter) return true;
  }
}

}  // namespace

void offerBugFixList(const char* fileName) {
  TextFile doc;
  if (!openText(&doc, fileName)) return;
  closeText(&doc);
  consolePut(MSG_OFFER);
  for (;;) {
    int key = readKey();
    if (key == kKeyEscape) return;
    if (key == kKeyEnter) {
      showBugFixList(fileName);
      return;
    }
  }
}

void showBugFixList(const char* fileName) {
  consolePut("\n\n");
  TextFile doc;
  if (!openText(&doc, fileName)) {
    // Gone since the offer opened it: an empty list, read from nowhere.
    finishPage(0, false);
    return;
  }
  char piece[kPieceBufferSize];
  for (;;) {
    int lines = 0;
    bool lastReadGavePiece = true;
    while (lines < kPiecesPerPage) {
      lastReadGavePiece = readPiece(&doc, piece, sizeof piece);
      if (!lastReadGavePiece) break;
      consolePut(piece);  // plain text up to its first NUL, never a format
      ++lines;
    }
    if (!finishPage(lines, lastReadGavePiece)) break;
    consolePut("\n");
  }
}
