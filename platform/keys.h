// Console key input: one key press at a time, without echo, as a code from
// 0 to 255. Enter gives 13 and Escape 27; a key without a character code
// (a cursor or function key) gives two codes, 0 and then its PC scan code.
#pragma once

constexpr int kKeyEnter = 13;
constexpr int kKeyEscape = 27;

// Waits for one key and returns its code. On a terminal the terminal is put
// into non-canonical mode without echo (CR kept as 13) only for the wait and
// is restored before the call returns, and before the program stops or ends
// by a signal (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP end it by that signal; Ctrl-Z
// stops it and the mode is set again when it continues). Not a terminal:
// each byte is a key and LF counts as Enter. At the end of the input (end of
// file or a read error) this and every later call return 27. Reads no byte
// beyond the key it returns, except the ESC that starts the next one.
int readKey();
