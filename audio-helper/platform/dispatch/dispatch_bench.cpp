// Speed of the runtime's hot paths: a hop from queue to queue and back, jobs
// per second through one serial queue, a timer's tick, and a clock reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/virtual_time.h"

namespace dispatch {
namespace {

// Queue A posts to queue B, which posts back to A, which wakes the caller.
void BM_RoundTripBetweenTwoQueues(benchmark::State& state) {
  auto a = makeSerialQueue("bench.a");
  auto b = makeSerialQueue("bench.b");
  Semaphore done;
  for (auto _ : state) {
    a->async([&] { b->async([&] { a->async([&] { done.signal(); }); }); });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripBetweenTwoQueues)->UseRealTime();

// Jobs posted to one serial queue as fast as it takes them.
void BM_AsyncJobsOnOneSerialQueue(benchmark::State& state) {
  auto q = makeSerialQueue("bench.serial");
  const int batch = static_cast<int>(state.range(0));
  std::atomic<long> ran{0};
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q->async([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    q->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AsyncJobsOnOneSerialQueue)->Arg(1000)->UseRealTime();

// A timer firing as often as it can (interval 1 µs): ticks per second.
void BM_TimerTicks(benchmark::State& state) {
  auto q = makeSerialQueue("bench.timer");
  auto timer = makeTimerSource(q);
  Semaphore tick;
  timer->setHandler([&] { tick.signal(); });
  timer->schedule(now(), std::chrono::microseconds(1), std::chrono::nanoseconds(0));
  timer->resume();
  for (auto _ : state) tick.wait();
  timer->cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerTicks)->UseRealTime();

// Virtual time: one jump of the clock to a timer's deadline, the tick on its
// queue, and the return to idle (a 10 ms timer fast-forwarded one second per
// iteration: 100 ticks).
void BM_VirtualTimeTicks(benchmark::State& state) {
  VirtualTime vt;
  auto q = makeSerialQueue("bench.virtual");
  auto timer = makeTimerSource(q);
  std::atomic<long> ticks{0};
  timer->setHandler([&] { ticks.fetch_add(1, std::memory_order_relaxed); });
  timer->schedule(after(std::chrono::milliseconds(10)), std::chrono::milliseconds(10),
                  std::chrono::nanoseconds(0));
  timer->resume();
  for (auto _ : state) vt.fastForwardBy(std::chrono::seconds(1));
  timer->cancel();
  state.SetItemsProcessed(ticks.load());
}
BENCHMARK(BM_VirtualTimeTicks)->UseRealTime();

void BM_Now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(now());
}
BENCHMARK(BM_Now);

}  // namespace
}  // namespace dispatch

BENCHMARK_MAIN();
