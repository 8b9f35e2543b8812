#include "audio-helper/output/draining_writer.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace {

constexpr std::size_t kWriteBytes = PIPE_BUF;
constexpr std::size_t kWriteParts = 64;

// Starts `body` on a thread that blocks every asynchronous signal but
// SIGPIPE: the stop signals must stay pending for the helper's signal
// sources, and a write to a pipe without a reader keeps the disposition the
// launching process chose.
std::thread startQuietThread(std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  sigdelset(&all, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

std::atomic<bool> gFollowReaders{false};

// The longest a wait for the reader sleeps before it looks at the settings'
// clock again: a clock a test moves by hand is read again soon.
constexpr std::chrono::milliseconds kWaitStep{5};

}  // namespace

void DrainingWriter::followReaders(bool follow) { gFollowReaders.store(follow); }

bool DrainingWriter::followingReaders() { return gFollowReaders.load(); }

DrainingWriter::DrainingWriter(int fd, Settings settings, FDWriter::SystemCalls calls)
    : settings_(std::move(settings)), lastProgress_(settings_.clock()) {
  auto writev = calls.writev;
  calls.writev = [this, writev = std::move(writev)](int to, const struct iovec* parts, int count) {
    // Whole records of at most PIPE_BUF bytes in all per call (one, if
    // larger): a pipe takes such a write whole or not at all, so a reader
    // that stops for good never finds a record cut short, and a slow
    // reader's progress shows at every call.
    std::array<struct iovec, kWriteParts> cut{};
    std::size_t bytes = 0;
    int taken = 0;
    while (taken < count && taken < static_cast<int>(cut.size()) &&
           (taken == 0 || bytes + parts[taken].iov_len <= kWriteBytes)) {
      cut[taken] = parts[taken];
      bytes += parts[taken].iov_len;
      ++taken;
    }
    const ssize_t result = writev(to, cut.data(), taken);
    if (result > 0) noteProgress(static_cast<std::size_t>(result));
    return result;
  };
  writer_ = std::make_unique<FDWriter>(fd, std::move(calls));
  thread_ = startQuietThread([this] { drainLoop(); });
}

DrainingWriter::~DrainingWriter() {
  {
    dispatch::MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool DrainingWriter::offer(std::string bytes, Label label, std::size_t limit) {
  const std::size_t size = bytes.size();
  bool wake = false;
  {
    dispatch::MutexLock lock(mu_);
    if (refusing_ || writer_->broken() ||
        queuedBytes_ + size > std::min(limit, settings_.boundBytes)) {
      return false;
    }
    // Time without progress counts from when there was something to write.
    if (queuedBytes_ == 0) lastProgress_ = settings_.clock();
    // The drain thread sleeps only on an empty queue: one wake per burst.
    wake = queue_.empty();
    queue_.push_back(Record{std::move(bytes), label});
    queuedBytes_ += size;
    peakBytes_ = std::max(peakBytes_, queuedBytes_);
    if (wake) changed_.notify_all();
    if (settings_.followReader) awaitReader(lock);
  }
  return true;
}

void DrainingWriter::awaitReader(dispatch::MutexLock& lock) {
  while (queuedBytes_ > settings_.followBytes && !refusing_ && !writer_->broken()) {
    if (settings_.clock() >= lastProgress_ + kStallPatience) return;
    lock.waitUntil(changed_, Clock::now() + kWaitStep);
  }
}

void DrainingWriter::drainLoop() {
  std::vector<struct iovec> parts;
  for (;;) {
    {
      dispatch::MutexLock lock(mu_);
      // On a failed descriptor the thread waits for the end, never ending
      // on its own: the helper leaves by exitProcess, never joining it.
      while ((queue_.empty() || writer_->broken()) && !closing_) lock.wait(changed_);
      if (queue_.empty() || writer_->broken()) return;
      // Everything queued goes out with gathered writes.
      while (!queue_.empty()) {
        flight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      flightWritten_ = 0;
      // The records stay where they are until the write is over: only this
      // thread moves them.
      parts.clear();
      for (Record& record : flight_)
        parts.push_back(iovec{record.bytes.data(), record.bytes.size()});
    }
    // A failed descriptor is remembered by the writer; what was taken is
    // then lost, and `drain` reports it.
    const bool written = writer_->writeParts(parts);
    {
      dispatch::MutexLock lock(mu_);
      if (written) {
        for (const Record& record : flight_) queuedBytes_ -= record.bytes.size();
        flight_.clear();
      }
    }
    changed_.notify_all();
  }
}

void DrainingWriter::noteProgress(std::size_t bytes) {
  {
    dispatch::MutexLock lock(mu_);
    flightWritten_ += bytes;
    lastProgress_ = settings_.clock();
  }
  changed_.notify_all();
}

std::vector<DrainingWriter::Label> DrainingWriter::unwrittenInFlight() const {
  std::vector<Label> labels;
  std::size_t offset = 0;
  for (const Record& record : flight_) {
    offset += record.bytes.size();
    if (offset > flightWritten_) labels.push_back(record.label);
  }
  return labels;
}

std::vector<DrainingWriter::Label> DrainingWriter::drain(std::chrono::nanoseconds patience) {
  const Clock::time_point asked = settings_.clock();
  dispatch::MutexLock lock(mu_);
  refusing_ = true;
  while (queuedBytes_ > 0 && !writer_->broken()) {
    const Clock::time_point givingUpAt =
        std::max(lastProgress_, asked) + std::chrono::duration_cast<Clock::duration>(patience);
    if (settings_.clock() >= givingUpAt) break;
    lock.waitUntil(changed_, Clock::now() + kWaitStep);
  }
  std::vector<Label> labels = unwrittenInFlight();
  for (const Record& record : queue_) labels.push_back(record.label);
  return labels;
}

void DrainingWriter::awaitWritten() const {
  dispatch::MutexLock lock(mu_);
  while (queuedBytes_ > 0 && !writer_->broken()) lock.wait(changed_);
}

std::size_t DrainingWriter::queuedBytes() const {
  dispatch::MutexLock lock(mu_);
  return queuedBytes_;
}

std::size_t DrainingWriter::peakBytes() const {
  dispatch::MutexLock lock(mu_);
  return peakBytes_;
}
