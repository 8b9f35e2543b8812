// Our own dispatch runtime: serial queues, global concurrent queues, timer,
// signal and read sources, counting semaphores and the main loop, in the
// shape the helper's logic uses them on macOS. Jobs run on real threads in
// real time, and all on one executor thread in virtual time.
//
// Time: one monotonic clock, `now()`, in nanoseconds. In real-time mode it is
// CLOCK_MONOTONIC. In virtual-time mode (tests and the simulated helper) it
// moves only when a `VirtualTime` driver advances it; see virtual_time.h.
//
// Threading: every function here may be called from any thread. No handler
// or job ever runs with the runtime's internal lock held, so a job may call
// back into the runtime freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace dispatch {

// Monotonic nanoseconds on the runtime's clock. 0 is never a valid reading.
using Time = std::uint64_t;
using Duration = std::chrono::nanoseconds;
using Job = std::function<void()>;

// A deadline that never passes.
inline constexpr Time kForever = ~Time{0};

// The runtime's present time: CLOCK_MONOTONIC in real-time mode, the virtual
// clock in virtual-time mode.
Time now();

// `now() + d`, saturating.
Time after(Duration d);

// Quality-of-service classes, lowest to highest.
enum class Qos { background, utility, defaultQos, userInitiated, userInteractive };

// A serial queue: jobs run one at a time, in submission order, on a thread of
// the runtime. A queue stays alive while jobs are pending on it even when the
// last outside reference is dropped.
class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const = 0;
  virtual Qos qos() const = 0;

  // Posts `job` and returns at once.
  virtual void async(Job job) = 0;

  // Posts `job` and waits until it has run. The wait is simulation-aware (in
  // virtual time the waiting thread counts as idle). Calling `sync` on the
  // queue the caller is running on is a deadlock and aborts with a message.
  virtual void sync(const Job& job) = 0;

  // Posts `job` to run once `delay` has passed on the runtime's clock.
  virtual void asyncAfter(Duration delay, Job job) = 0;

  // True when the calling thread is running a job of this queue.
  virtual bool isCurrent() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// The label of the queue whose job the calling thread is running; nothing
// when it runs none (the process's main thread outside `dispatchMain`, or a
// thread of its own).
std::optional<std::string> currentQueueLabel();

// A new serial queue.
QueuePtr makeSerialQueue(std::string label, Qos qos = Qos::defaultQos);

// The process-wide concurrent queue of a class: jobs may run in parallel.
QueuePtr globalQueue(Qos qos);

// The main queue: its jobs run on the thread that sits in `dispatchMain()`
// (in virtual time on the executor, once that thread is there).
QueuePtr mainQueue();

// Parks the calling (main) thread for the rest of the process: it runs the
// main queue's jobs (while time is real) and never returns. The process ends through `exit`.
[[noreturn]] void dispatchMain();

// A source delivers events to a handler on its target queue. Sources are
// created suspended: set the handler, then `resume()`. `cancel()` stops all
// further deliveries (a handler already running finishes); a cancelled
// source cannot be resumed. Destroying the last reference cancels it.
class Source {
 public:
  virtual ~Source() = default;
  virtual void setHandler(Job handler) = 0;  // replaces any earlier handler
  virtual void resume() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// A timer. `schedule` sets the first deadline on the runtime's clock, the
// repeat interval (zero: fire once) and the leeway the timer may be late by.
// A repeating timer reschedules from its deadline, not from when its handler
// ran, and a late timer fires once, not once per missed period. `schedule`
// may be called again at any time to move the timer.
class TimerSource : public Source {
 public:
  virtual void schedule(Time firstDeadline, Duration interval, Duration leeway) = 0;
};

// Delivers a POSIX signal. The caller sets the signal's disposition (for
// example to ignored, so that the default action does not end the process);
// the source still delivers the signal. Several deliveries before the handler
// runs coalesce into one.
//
// How: a watched signal is kept blocked (pending) rather than handled, and the
// runtime reads it with signalfd. `makeSignalSource` blocks it in the calling
// thread, every runtime thread blocks all asynchronous signals from birth, and
// `dispatchMain` blocks the watched ones on the main thread. Send the signal
// to the process (`kill(getpid(), ...)`), not to one thread (`raise`): a
// thread-directed signal stays pending on that thread. A child started with
// posix_spawn inherits the blocked mask and the ignored dispositions, so
// spawn it with POSIX_SPAWN_SETSIGMASK (an empty set) and POSIX_SPAWN_SETSIGDEF
// (the signals set to ignored).
class SignalSource : public Source {
 public:
  virtual int signalNumber() const = 0;
};

// Fires its handler when the descriptor is readable or at end of file; the
// handler reads. The descriptor is never closed by the source. After the
// handler returns, the source fires again as long as the descriptor stays
// readable (level-triggered), so a handler that reads nothing at end of file
// should cancel the source.
class ReadSource : public Source {
 public:
  virtual int fd() const = 0;
};

std::shared_ptr<TimerSource> makeTimerSource(QueuePtr queue);
std::shared_ptr<SignalSource> makeSignalSource(int signo, QueuePtr queue);
std::shared_ptr<ReadSource> makeReadSource(int fd, QueuePtr queue);

// Says that the caller has just made a watched descriptor readable or sent
// the process a watched signal (a simulation's job closing a pipe or sending
// SIGTERM). In virtual time the runtime looks at its read and signal sources
// when its event thread has seen something, which happens a moment later in
// real time and so at no fixed point of the virtual clock; after this call
// it looks before the clock moves on, so that every run takes the event at
// the same virtual instant. Does nothing in real time.
void noteSourceEvent();

// Runs `call`, a real blocking system call (a read on a pipe, a wait for a
// child process), and returns what it returns; what it throws is thrown here.
// In real time it is a plain call. In virtual time, from a job of the
// runtime, the call runs on a real thread of its own while the job waits:
// other ready jobs keep running, and the job holds the virtual clock only
// for the first `kBlockingGrace` of real time. Past that it counts as
// waiting, so the clock may move to the next deadline (a stop deadline, a
// tool's time limit) while the call is still blocked. The call runs outside
// any queue: it must not depend on `currentQueueLabel` or on-queue checks.
inline constexpr std::chrono::milliseconds kBlockingGrace{10};
void blockingCall(const std::function<void()>& call);
template <class Call>
auto blocking(Call&& call) -> decltype(call()) {
  if constexpr (std::is_void_v<decltype(call())>) {
    blockingCall(call);
  } else {
    std::optional<decltype(call())> result;
    blockingCall([&] { result.emplace(call()); });
    return std::move(*result);
  }
}

// A counting semaphore. `wait` is simulation-aware: in virtual time the
// waiting thread counts as idle, and its deadline is one the virtual clock
// can jump to.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  // Waits until a count is available or the deadline passes (`kForever`:
  // never). True when a count was taken, false on time-out.
  [[nodiscard]] bool wait(Time deadline);
  void wait();  // forever

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A one-way gate that threads wait on until something opens it: the
// simulation's stand-in for a platform call that hangs until released (an
// engine start that never returns, a device that stops answering). The wait
// is simulation-aware, so a thread parked on a latch holds no virtual time.
class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void release();  // opens the gate for all present and future waiters
  bool isReleased() const;
  void wait();  // returns once released

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dispatch
