/*
 * Drives FDWriter through a scripted system-call seam and through real pipes. ScriptedCalls plays
 * back a fixed list of writev and poll results and records the bytes the writer handed over, so
 * table rows can check the exact order of calls and bytes. CountingCalls wraps the real calls and
 * counts EINTR and EAGAIN results, and it signals the first poll so a test can tell that the
 * writer is waiting. The real-pipe tests cover a reader that has gone, a full non-blocking pipe, a
 * write interrupted by a signal, and two threads writing at once.
 */
#include "audio-helper/output/fd_writer.h"

#include "audio-helper/output/test_pipe.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One scripted result of the write system call: a byte count (at most what
// was asked for is taken), or -1 with an errno.
struct Step {
  // For writev, a count of bytes to take; for poll, the ready count to return. A negative value
  // means -1 with `error` put into errno.
  ssize_t result;
  int error = 0;
};

// A write/poll seam that plays a script and records what the writer did.
struct ScriptedCalls {
  // The two scripts are consumed in order, with `writeCalls` and `pollCalls` as their cursors.
  std::vector<Step> writes;
  std::vector<Step> polls;
  std::size_t writeCalls = 0;
  std::size_t pollCalls = 0;
  std::string received;
  std::vector<short> polledEvents;

  FDWriter::SystemCalls calls() {
    return {
        [this](int, const struct iovec* parts, int count) -> ssize_t {
          // Running past the end of the script fails the test and returns EIO. The writer then
          // breaks instead of retrying forever.
          if (writeCalls >= writes.size()) {
            ADD_FAILURE() << "unexpected write call " << writeCalls;
            errno = EIO;
            return -1;
          }
          const Step step = writes[writeCalls++];
          if (step.result < 0) {
            errno = step.error;
            return -1;
          }
          // Takes up to `step.result` bytes across the parts in order, the way a partial writev
          // would. For example, a step of 3 against parts of 10 and 6 bytes appends "012" and
          // returns 3.
          std::size_t taken = 0;
          for (int i = 0; i < count; ++i) {
            const std::size_t part =
                std::min(static_cast<std::size_t>(step.result) - taken, parts[i].iov_len);
            received.append(static_cast<const char*>(parts[i].iov_base), part);
            taken += part;
          }
          return static_cast<ssize_t>(taken);
        },
        [this](struct pollfd* fds, nfds_t, int) -> int {
          // The events are recorded before the script is checked, so even an unexpected poll is
          // checked for POLLOUT.
          polledEvents.push_back(fds[0].events);
          if (pollCalls >= polls.size()) {
            ADD_FAILURE() << "unexpected poll call " << pollCalls;
            errno = EINVAL;
            return -1;
          }
          const Step step = polls[pollCalls++];
          if (step.result < 0) errno = step.error;
          return static_cast<int>(step.result);
        },
    };
  }
};

// One scripted run of writing kPayload. `succeeds` is both the expected return value and the
// negation of broken() afterwards.
struct ScriptCase {
  const char* name;
  std::vector<Step> writes;
  std::vector<Step> polls;
  bool succeeds;
  std::string received;  // the bytes the descriptor took, in order
};

// Sixteen bytes, so the byte counts in the scripts add up to 16 on success.
const std::string kPayload = "0123456789abcdef";

// Example, the waited-on row: writev takes 5 bytes, then EAGAIN sends the writer into
// awaitWritable. That consumes the poll step {1}, and the next writev takes the remaining 11. In
// "failed wait breaks", poll returns -1 with ENOMEM, awaitWritable returns false, and the writer
// breaks having written nothing.
TEST(FDWriterTest, FollowsTheSystemCallResults) {
  const std::vector<ScriptCase> cases = {
      {"whole buffer at once", {{16}}, {}, true, kPayload},
      {"partial writes continue in order", {{3}, {4}, {1}, {8}}, {}, true, kPayload},
      {"interrupted write is retried", {{-1, EINTR}, {-1, EINTR}, {16}}, {}, true, kPayload},
      {"full descriptor is waited on, then continued",
       {{5}, {-1, EAGAIN}, {11}},
       {{1}},
       true,
       kPayload},
      {"interrupted wait is resumed", {{-1, EAGAIN}, {16}}, {{-1, EINTR}, {1}}, true, kPayload},
      {"zero bytes written breaks", {{4}, {0}}, {}, false, "0123"},
      {"reader gone breaks", {{-1, EPIPE}}, {}, false, ""},
      {"bad descriptor breaks after a partial write", {{2}, {-1, EBADF}}, {}, false, "01"},
      {"failed wait breaks", {{-1, EAGAIN}}, {{-1, ENOMEM}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCalls script;
    script.writes = c.writes;
    script.polls = c.polls;
    // Descriptor 7 is never really used: both calls are scripted.
    FDWriter writer(7, script.calls());

    EXPECT_EQ(writer.write(kPayload), c.succeeds);
    EXPECT_EQ(writer.broken(), !c.succeeds);
    EXPECT_EQ(script.received, c.received);
    // Exact call counts show that the writer made no extra retries and skipped no scripted step.
    EXPECT_EQ(script.writeCalls, c.writes.size());
    EXPECT_EQ(script.pollCalls, c.polls.size());
    for (short events : script.polledEvents) EXPECT_EQ(events, POLLOUT);

    // Once broken, nothing touches the descriptor again.
    if (!c.succeeds) {
      // Once broken, both a full write and a zero-length write return false without another
      // writev.
      EXPECT_FALSE(writer.write(kPayload));
      EXPECT_FALSE(writer.write("", 0));
      EXPECT_EQ(script.writeCalls, c.writes.size());
    }
  }
}

// The three parts are the head (10 bytes), an empty part and the tail (6 bytes). The script
// {10},{6} splits exactly on the boundary, {3},EINTR,{13} splits inside the head, and {12},{1},{3}
// splits inside the tail. The empty part is passed over by the scan for the first unwritten part.
TEST(FDWriterTest, GatheredPartsContinueAcrossPartialWritesInsideAndBetweenParts) {
  // Splits that land inside the first part, exactly on the boundary, and
  // inside the second part; an empty part in the middle is passed over.
  const std::vector<std::vector<Step>> scripts = {
      {{16}},
      {{3}, {-1, EINTR}, {13}},
      {{10}, {6}},
      {{12}, {1}, {3}},
  };
  for (const auto& writes : scripts) {
    ScriptedCalls script;
    script.writes = writes;
    FDWriter writer(7, script.calls());
    std::string head = kPayload.substr(0, 10);
    std::string tail = kPayload.substr(10);
    EXPECT_TRUE(writer.write(
        {iovec{head.data(), head.size()}, iovec{nullptr, 0}, iovec{tail.data(), tail.size()}}));
    EXPECT_EQ(script.received, kPayload);
    EXPECT_EQ(script.writeCalls, writes.size());
  }
}

TEST(FDWriterTest, ManyPartsGoOutInOrderInCallsTheSystemAccepts) {
  // More parts than one writev may take, with partial writes that stop
  // inside parts: every byte arrives once, in order.
  std::vector<std::string> texts;
  std::string whole;
  // 2500 short parts, 11390 bytes in all, so one writev cannot take every part at once.
  for (int i = 0; i < 2500; ++i) {
    texts.push_back(std::to_string(i) + ",");
    whole += texts.back();
  }
  std::vector<struct iovec> parts;
  for (auto& t : texts) parts.push_back(iovec{t.data(), t.size()});
  ScriptedCalls script;
  std::size_t most = 0;
  auto calls = script.calls();
  // Keeps ScriptedCalls' writev, so the wrapper can record the largest part count and still play
  // the script.
  auto record = calls.writev;
  calls.writev = [&](int fd, const struct iovec* p, int count) {
    most = std::max(most, static_cast<std::size_t>(count));
    return record(fd, p, count);
  };
  script.writes = {{1000}, {7}, {5000}, {-1, EINTR}, {100000}, {100000}};
  FDWriter writer(7, calls);
  EXPECT_TRUE(writer.writeParts(parts));
  EXPECT_EQ(script.received, whole);
  // writeParts caps each call at IOV_MAX parts, however many remain.
  EXPECT_LE(most, static_cast<std::size_t>(IOV_MAX));
}

TEST(FDWriterTest, ZeroLengthWriteReportsHealthWithoutTouchingTheDescriptor) {
  ScriptedCalls script;
  FDWriter writer(7, script.calls());
  EXPECT_TRUE(writer.write("", 0));
  // A null pointer counts as zero bytes whatever length is passed.
  EXPECT_TRUE(writer.write(nullptr, 10));
  // setBroken alone flips the answer of a zero-length write to false, still with no system call.
  writer.setBroken(true);
  EXPECT_FALSE(writer.write("", 0));
  EXPECT_FALSE(writer.write(nullptr, 10));
  EXPECT_EQ(script.writeCalls, 0u);
}

using testing_support::TestPipe;

// Letters that do not simply repeat every 26 bytes, because the i / 251 term shifts the sequence,
// so a byte that is lost or moved shows up as a mismatch.
std::string patterned(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// The real system calls, with every result counted.
struct CountingCalls {
  std::atomic<int> writes{0};
  std::atomic<int> interrupted{0};
  std::atomic<int> wouldBlock{0};
  std::atomic<int> polls{0};
  // The promise may be set only once; the exchange on `firstPollSeen` makes only the first poll
  // set it.
  std::promise<void> firstPoll;
  std::atomic<bool> firstPollSeen{false};

  FDWriter::SystemCalls calls() {
    return {
        [this](int fd, const struct iovec* parts, int count) {
          ++writes;
          // errno is checked right after the real writev, before anything else can change it.
          const ssize_t n = ::writev(fd, parts, count);
          if (n < 0 && errno == EINTR) ++interrupted;
          if (n < 0 && errno == EAGAIN) ++wouldBlock;
          return n;
        },
        [this](struct pollfd* fds, nfds_t count, int timeoutMs) {
          ++polls;
          if (!firstPollSeen.exchange(true)) firstPoll.set_value();
          return ::poll(fds, count, timeoutMs);
        },
    };
  }
};

// SIGPIPE is ignored so that the write after the reader closes fails with EPIPE instead of killing
// the process.
TEST(FDWriterTest, ReaderGoneWithBrokenPipeIgnoredBreaksTheWriterForGood) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  TestPipe pipe;
  CountingCalls counting;
  FDWriter writer(pipe.writeEnd(), counting.calls());
  ASSERT_TRUE(writer.write("before\n"));
  // The first line is read out, so the pipe is empty and still healthy before the read end closes.
  EXPECT_EQ(pipe.readExactly(7), "before\n");
  pipe.closeRead();

  EXPECT_FALSE(writer.write("after\n"));
  EXPECT_TRUE(writer.broken());
  const int callsAtBreak = counting.writes.load();
  EXPECT_FALSE(writer.write("later\n"));
  // The count of writev calls stays the same: a broken writer refuses without calling the system.
  EXPECT_EQ(counting.writes.load(), callsAtBreak);

  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FDWriterTest, WaitsOnAFullNonBlockingPipeUntilTheReaderDrainsIt) {
  TestPipe pipe;
  // With the write end non-blocking, a full pipe makes writev return EAGAIN instead of blocking,
  // which sends the writer into poll().
  TestPipe::setNonBlocking(pipe.writeEnd(), true);
  CountingCalls counting;
  FDWriter writer(pipe.writeEnd(), counting.calls());
  const std::string payload = patterned(1 << 20);  // far more than the pipe holds

  auto done = std::async(std::launch::async, [&] { return writer.write(payload); });
  // The writer fills the pipe, meets EAGAIN and sits in poll(); only then
  // does the reader start.
  counting.firstPoll.get_future().wait();
  // The reader starts only after the first poll, so the test proves that the EAGAIN-then-poll path
  // was taken and that the write then finished whole.
  const std::string received = pipe.readExactly(payload.size());

  EXPECT_TRUE(done.get());
  EXPECT_FALSE(writer.broken());
  EXPECT_EQ(received, payload);
  EXPECT_GE(counting.wouldBlock.load(), 1);
  EXPECT_GE(counting.polls.load(), 1);
}

// A do-nothing handler, so that SIGUSR1 interrupts the blocked write instead of ending the
// process.
extern "C" void noteSignal(int) {}

TEST(FDWriterTest, RetriesAWriteInterruptedByASignal) {
  struct sigaction note {};
  note.sa_handler = noteSignal;
  note.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
  sigemptyset(&note.sa_mask);
  sigaction(SIGUSR1, &note, nullptr);

  TestPipe pipe;
  // The pipe starts full, so the writer thread blocks inside writev right away.
  const std::size_t prefilled = pipe.fill();
  CountingCalls counting;
  FDWriter writer(pipe.writeEnd(), counting.calls());
  const std::string payload = patterned(100000);

  std::promise<pthread_t> writerThread;
  // The writer thread publishes its own handle so that SIGUSR1 can be aimed at it.
  auto done = std::async(std::launch::async, [&] {
    writerThread.set_value(pthread_self());
    return writer.write(payload);
  });
  const pthread_t target = writerThread.get_future().get();
  // The write blocks on the full pipe; signal the thread until one signal
  // has landed inside write().
  while (counting.interrupted.load() == 0) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::yield();
  }
  // The bytes that filled the pipe come out first, then the payload, unchanged by the retry.
  EXPECT_EQ(pipe.readExactly(prefilled), std::string(prefilled, 'f'));
  const std::string received = pipe.readExactly(payload.size());

  EXPECT_TRUE(done.get());
  EXPECT_EQ(received, payload);
  EXPECT_FALSE(writer.broken());
  // The no-op handler stays: a signal still in flight must not end the test.
}

// Two threads each write 100 buffers of 12305 bytes of one letter. The pipe does not keep writes
// of that size whole, so only FDWriter's lock can keep each buffer together.
TEST(FDWriterTest, BuffersFromDifferentThreadsNeverInterleave) {
  TestPipe pipe;
  FDWriter writer(pipe.writeEnd());
  constexpr int kBuffers = 100;
  constexpr std::size_t kLength = 3 * 4096 + 17;  // above the pipe's atomic size
  auto produce = [&](char letter) {
    const std::string buffer(kLength, letter);
    for (int i = 0; i < kBuffers; ++i) EXPECT_TRUE(writer.write(buffer));
  };
  std::thread a(produce, 'A');
  std::thread b(produce, 'B');
  // The reading happens before the joins: with a blocking pipe, the writers would wait forever on
  // a full pipe if the test joined first.
  const std::string received = pipe.readExactly(2 * kBuffers * kLength);
  a.join();
  b.join();

  ASSERT_EQ(received.size(), 2 * kBuffers * kLength);
  // Every run of kLength bytes must be one letter; a mixed run means two writes interleaved.
  for (std::size_t start = 0; start < received.size(); start += kLength) {
    const std::string buffer = received.substr(start, kLength);
    ASSERT_EQ(buffer, std::string(kLength, buffer[0])) << "buffer at " << start << " is mixed";
  }
}

}  // namespace
