// The signals that end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT): one
// list of them, one way of ending by one, holding them back while the
// installation is being changed so that a break request never stops a
// commit halfway, and recording them so that a long run can clean up first.
#pragma once

#include <cstddef>

// The ending signals, for code that installs handlers of its own.
constexpr size_t kEndingSignalCount = 4;
extern const int kEndingSignals[kEndingSignalCount];

// Ends the program by the signal with its default action, without a core
// file: a pending or blocked one is delivered at once. Safe in a signal
// handler. Never returns.
[[noreturn]] void endBySignal(int signal);

// Blocks the four signals; one that comes while they are held waits.
// Signals the program inherited as ignored stay ignored.
void holdEndingSignals();

// When one of the four came while they were held, ends the program by that
// signal (its default action, without a core file) and does not return.
// Otherwise lifts the hold and returns.
void releaseEndingSignals();

// From now on the ending signals only record that they came (those the
// program inherited as ignored stay ignored);
// interruptSignal() names the first one (0 while none came).
void catchInterrupts();
int interruptSignal();

// Puts back the dispositions that catchInterrupts found; a signal that was
// recorded stays recorded.
void stopCatchingInterrupts();
