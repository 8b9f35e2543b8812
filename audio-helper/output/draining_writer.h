// A bounded queue of whole byte records in front of one descriptor, drained
// by a thread of its own with gathered writes. Producers never wait for the
// descriptor: a record that does not fit is refused whole, and the caller
// decides what a refusal means (the frame sink drops whole frames and
// reports them; the event channel gives up periodic events first). Records
// reach the descriptor whole and in the order they were offered.
//
// The drain thread is a plain thread outside the dispatch runtime, so a write
// blocked on a full pipe holds neither a queue nor the virtual clock.
//
// Following the reader: where a run's clock is virtual, a producer can fill
// the queue in no real time at all while the reader is still reading. With
// `followReader`, a producer that leaves the queue above `followBytes` waits
// (really, holding its thread) for as long as the reader makes progress, so
// that the run keeps the reader's pace; once the reader has made no progress
// for `kStallPatience`, producers stop waiting and the queue fills up to its
// bound.
//
// Threading: every method may be called from any thread. The queue has one
// leaf lock, held for a few statements and never while writing; only the
// drain thread writes the descriptor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/dispatch/mutex.h"

class DrainingWriter {
 public:
  // What a record stands for (a frame's track and position, an event's
  // kind), handed back for the records a drain could not write whole.
  struct Label {
    std::uint8_t kind = 0;
    std::uint64_t stamp = 0;
  };

  using Clock = std::chrono::steady_clock;
  struct Settings {
    std::size_t boundBytes = 0;  // most bytes queued at once, the record in flight included
    bool followReader = false;
    std::size_t followBytes = 0;
    // Where the reader's progress and the patience of waits are measured;
    // tests move it by hand.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  };

  // Whether this process's writers follow their readers: the simulated
  // helper in virtual time says so before it runs a command.
  static void followReaders(bool follow);
  static bool followingReaders();
  static constexpr std::chrono::seconds kStallPatience{2};

  // The caller owns `fd`; it is never closed here.
  DrainingWriter(int fd, Settings settings,
                 FDWriter::SystemCalls calls = FDWriter::SystemCalls::real());
  // Writes what is queued unless the descriptor has failed, then ends the
  // drain thread. A reader that never reads again keeps it waiting: the
  // helper leaves by `exitProcess` instead, after `drain`.
  ~DrainingWriter();
  DrainingWriter(const DrainingWriter&) = delete;
  DrainingWriter& operator=(const DrainingWriter&) = delete;

  // Queues `bytes` unless the queue would then hold more than `limit` bytes
  // (capped at the bound) or the descriptor has failed. False when refused.
  [[nodiscard]] bool offer(std::string bytes, Label label, std::size_t limit);
  [[nodiscard]] bool offer(std::string bytes, Label label) {
    return offer(std::move(bytes), label, settings_.boundBytes);
  }

  // Waits until every queued record is written or the descriptor has failed,
  // giving up once `patience` passes without a byte written. Returns the
  // labels of the records that were not written whole (none when it
  // finished), and refuses every later offer.
  std::vector<Label> drain(std::chrono::nanoseconds patience);

  // Waits until every queued record is written or the descriptor has failed,
  // without giving up and without refusing later offers (for a caller that
  // knows its reader is taking the bytes).
  void awaitWritten() const;

  std::size_t queuedBytes() const;
  std::size_t peakBytes() const;  // the most ever queued at once
  std::size_t boundBytes() const { return settings_.boundBytes; }
  const FDWriter& writer() const { return *writer_; }

 private:
  struct Record {
    std::string bytes;
    Label label;
  };
  void drainLoop();
  // Called by the drain thread's writes with the bytes each one took.
  void noteProgress(std::size_t bytes);
  // The records of `flight_` not yet written whole.
  std::vector<Label> unwrittenInFlight() const REQUIRES(mu_);
  void awaitReader(dispatch::MutexLock& lock) REQUIRES(mu_);

  const Settings settings_;
  std::unique_ptr<FDWriter> writer_;  // used by the drain thread only

  mutable dispatch::Mutex mu_;
  mutable std::condition_variable changed_;  // a record queued or written, a drain asked for
  std::deque<Record> queue_ GUARDED_BY(mu_);
  std::vector<Record> flight_ GUARDED_BY(mu_);  // taken by the drain thread, being written
  std::size_t flightWritten_ GUARDED_BY(mu_) = 0;
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::size_t peakBytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point lastProgress_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  bool refusing_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};
