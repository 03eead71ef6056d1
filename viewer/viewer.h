// The bug-fix list offer and pager. They print to the console and read keys;
// neither prints a diagnostic, and the document is only ever read.
#pragma once

// Opens and closes the document fileName; when it opens, prints the offer
// (no line end) and waits for Enter, which runs showBugFixList, or ESC.
// Every other key is ignored. Prints nothing and reads no key when the
// document cannot be opened.
void offerBugFixList(const char* fileName);

// Prints "\n\n", then the document in pages of at most 23 pieces padded to
// 24 lines, each closed by a right-aligned prompt without a line end. Enter
// pages on and ESC leaves while more text may follow; once the text has
// ended, any key leaves. Never reads the document ahead of the page shown.
void showBugFixList(const char* fileName);
