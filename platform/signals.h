// Holding back the signals that end the program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while the installation is being changed, so that a break request
// never stops a commit halfway.
#pragma once

// Blocks the four signals; one that comes while they are held waits.
// Signals the program inherited as ignored stay ignored.
void holdEndingSignals();

// When one of the four came while they were held, ends the program by that
// signal (its default action, without a core file) and does not return.
// Otherwise lifts the hold and returns.
void releaseEndingSignals();
