#include "audio-helper/output/draining_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

namespace {

constexpr std::size_t kWriteBytes = 64 << 10;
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

// How often a drain that waits for room in the pipe looks again.
constexpr std::chrono::milliseconds kRoomPoll{10};

// The bytes a pipe takes now without blocking, with a margin of three pages
// for the partly filled pages at either end (the pipe counts pages, not
// bytes); an empty pipe takes at least the `first` record, however large.
// Nothing for a descriptor that is no pipe, or a system that does not say.
std::optional<std::size_t> pipeRoom(int fd, std::size_t first) {
#if defined(F_GETPIPE_SZ) && defined(FIONREAD)
  constexpr int kMargin = 3 * 4096;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int unread = 0;
  if (capacity <= kMargin || ::ioctl(fd, FIONREAD, &unread) != 0) return std::nullopt;
  const auto room = static_cast<std::size_t>(std::max(capacity - kMargin - unread, 0));
  return unread == 0 ? std::max(room, first) : room;
#else
  (void)fd;
  (void)first;
  return std::nullopt;
#endif
}

}  // namespace

void DrainingWriter::followReaders(bool follow) { gFollowReaders.store(follow); }

bool DrainingWriter::followingReaders() { return gFollowReaders.load(); }

DrainingWriter::DrainingWriter(int fd, Settings settings, FDWriter::SystemCalls calls)
    : settings_(settings), lastProgress_(Clock::now()) {
  auto writev = calls.writev;
  calls.writev = [this, writev = std::move(writev)](int to, const struct iovec* parts, int count) {
    // A blocking write to a pipe returns only once all of it is in: at most
    // kWriteBytes per call, so that a slow reader's progress shows.
    std::array<struct iovec, kWriteParts> cut{};
    std::size_t bytes = 0;
    int taken = 0;
    for (; taken < count && taken < static_cast<int>(cut.size()) && bytes < kWriteBytes; ++taken) {
      cut[taken] = parts[taken];
      cut[taken].iov_len = std::min(cut[taken].iov_len, kWriteBytes - bytes);
      bytes += cut[taken].iov_len;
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
  {
    dispatch::MutexLock lock(mu_);
    if (settings_.followReader) awaitReader(lock);
    if (refusing_ || writer_->broken() ||
        queuedBytes_ + size > std::min(limit, settings_.boundBytes)) {
      return false;
    }
    // Time without progress counts from when there was something to write.
    if (queuedBytes_ == 0) lastProgress_ = Clock::now();
    queue_.push_back(Record{std::move(bytes), label});
    queuedBytes_ += size;
    peakBytes_ = std::max(peakBytes_, queuedBytes_);
  }
  changed_.notify_all();
  return true;
}

void DrainingWriter::awaitReader(dispatch::MutexLock& lock) {
  while (queuedBytes_ > kFollowBytes && !refusing_ && !writer_->broken()) {
    const Clock::time_point stalledAt = lastProgress_ + kStallPatience;
    if (Clock::now() >= stalledAt) return;
    lock.waitUntil(changed_, stalledAt);
  }
}

void DrainingWriter::drainLoop() {
  std::vector<struct iovec> parts;
  for (;;) {
    {
      dispatch::MutexLock lock(mu_);
      while (queue_.empty() && !closing_) lock.wait(changed_);
      if (queue_.empty() || writer_->broken()) return;
      // What is queued goes out with one gathered write, as far as the pipe
      // can take it whole: a reader that stops for good then never finds a
      // record cut short.
      std::optional<std::size_t> room = pipeRoom(writer_->fd(), queue_.front().bytes.size());
      if (room && *room < queue_.front().bytes.size()) {
        // A pipe whose reader has gone fails here as a write would.
        if (writer_->readerGone()) {
          writer_->setBroken(true);
          changed_.notify_all();
          return;
        }
        lock.waitUntil(changed_, Clock::now() + kRoomPoll);
        continue;
      }
      while (!queue_.empty() && (!room || queue_.front().bytes.size() <= *room)) {
        if (room) *room -= queue_.front().bytes.size();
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
    if (!written) return;
  }
}

void DrainingWriter::noteProgress(std::size_t bytes) {
  {
    dispatch::MutexLock lock(mu_);
    flightWritten_ += bytes;
    lastProgress_ = Clock::now();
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
  const Clock::time_point asked = Clock::now();
  dispatch::MutexLock lock(mu_);
  refusing_ = true;
  while (queuedBytes_ > 0 && !writer_->broken()) {
    const Clock::time_point givingUpAt =
        std::max(lastProgress_, asked) + std::chrono::duration_cast<Clock::duration>(patience);
    if (Clock::now() >= givingUpAt) break;
    lock.waitUntil(changed_, givingUpAt);
  }
  std::vector<Label> labels = unwrittenInFlight();
  for (const Record& record : queue_) labels.push_back(record.label);
  return labels;
}

std::size_t DrainingWriter::queuedBytes() const {
  dispatch::MutexLock lock(mu_);
  return queuedBytes_;
}

std::size_t DrainingWriter::peakBytes() const {
  dispatch::MutexLock lock(mu_);
  return peakBytes_;
}
