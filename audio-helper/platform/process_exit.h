// How the helper ends: `exitProcess` is the one way out of the process once a
// command has started.
//
// It calls `_exit` directly: every byte the helper writes has already gone
// to its descriptor through an `FDWriter` (nothing is buffered in stdio), and
// skipping atexit handlers and static destructors means that no destructor
// can tear down an object a still-running queue is using.
//
// Tests install an interceptor to see the status instead of losing the
// process. When the interceptor returns, the calling thread is parked for
// good in a simulation-aware wait (a `dispatch::Latch` nobody releases): the
// caller never continues past the exit, and in virtual time the parked
// thread counts as idle, so the test's clock keeps working. Tests should
// therefore call code that exits from a queue or a thread they can give up.
//
// Threading: any thread.
#pragma once

#include <functional>

namespace platform {

// Ends the process with `status`, or hands the status to the test's
// interceptor and parks the calling thread.
[[noreturn]] void exitProcess(int status);

// Installs (or, with an empty function, removes) the interceptor. Tests only.
void setExitInterceptorForTesting(std::function<void(int status)> interceptor);

}  // namespace platform
