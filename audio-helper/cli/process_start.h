// What a helper program does first thing in `main`, before it makes a
// descriptor or a thread of its own:
//
//  - It holds the stop signals (SIGTERM, SIGINT, SIGHUP): blocked, a stop
//    that comes while the program is still starting (waiting for the sound
//    server, say) stays pending until the command's signal sources read it,
//    instead of killing the process with no event. Every thread made later
//    inherits the block. A command that watches no stop signal releases
//    them, and a pending one then takes its default action.
//
//  - It opens /dev/null on each of descriptors 0 to 3 that the parent left
//    closed, so that no descriptor of its own (the runtime's epoll, a sound
//    server's socket or wake-up pipe) lands where the program reads its
//    input or writes frames, diagnostics and events. A standard input that
//    was not open reads as already at its end; frames, diagnostics and
//    events to a descriptor that was not open are dropped.
//
// Threading: the main thread only (the signal mask is the calling thread's),
// checked, but for `holdStopSignals`.
#pragma once

#include <signal.h>

namespace cli {

inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Holds the stop signals, then reserves descriptors 0 to 3.
void startProcess();

// Blocks the stop signals in the calling thread (any thread: a session
// holds them again on the thread that starts it).
void holdStopSignals();

// Unblocks them in the calling thread.
void releaseStopSignals();

// Opens /dev/null on each of descriptors 0 to 3 that is not open: read-only
// on 0, write-only on the others, close-on-exec on 3 (a child the helper
// starts gets no stray descriptor 3).
void reserveStandardDescriptors();

}  // namespace cli
