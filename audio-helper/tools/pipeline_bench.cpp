// Throughput and allocations of the track pipeline: captured buffers through
// Resampler -> TrackWriter -> FrameSink writing to /dev/null, one minute of
// audio per iteration, in 10 ms input buffers (a device's I/O callback) and,
// for the microphone's cases, in the 4096-frame buffers of its tap.
//
//   scripts/bench pipeline_bench
//
// Counters: x_realtime (seconds of audio per second of wall time),
// allocs_per_frame (heap allocations of the whole pipeline per emitted
// frame, after a warm-up) and writer_allocs_per_frame (those made inside
// TrackWriter::append alone).
//
// The same binary converts a raw file for the side-by-side comparison with
// sox (scripts/bench-sox):
//   pipeline_bench --convert-raw FILE IN_RATE CHANNELS [BUFFER_FRAMES]
// reads interleaved float32 at IN_RATE in buffers of BUFFER_FRAMES (default
// 10 ms), converts it to 48 kHz in the same channel count and writes the
// frames to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "audio-helper/audio/pipeline/resampler.h"
#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/platform/linux/soxr_converter.h"

// ---- Counting every heap allocation of the process -------------------------

namespace {
std::atomic<std::uint64_t> gAllocations{0};

void* allocate(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* allocateAligned(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using platform::AudioFormat;
using platform::AudioPCMBuffer;
using platform::CommonFormat;

constexpr std::int64_t kFrameSamples = 480;  // 10 ms at 48 kHz

// One source feeding one track: a resampler and a writer on /dev/null.
struct Pipeline {
  Pipeline(const AudioFormat& from, Track track)
      : devNull(open("/dev/null", O_WRONLY | O_CLOEXEC)),
        sink(std::make_shared<FrameSink>(devNull)),
        diag(std::make_shared<DiagnosticChannel>(devNull)),
        writer(track, 48000, kFrameSamples, sink, diag),
        resampler(
            Resampler::create(from, 48000, static_cast<std::uint32_t>(track::channels(track)))) {
    if (!resampler) {
      std::fprintf(stderr, "no resampler\n");
      std::abort();
    }
  }
  ~Pipeline() { close(devNull); }

  void push(const AudioPCMBuffer& buffer, std::int64_t positionNs) {
    for (const auto& chunk : resampler->convert(buffer, positionNs)) {
      const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
      writer.append(chunk.samples, chunk.positionNs);
      writerAllocations += gAllocations.load(std::memory_order_relaxed) - before;
    }
  }

  int devNull;
  std::shared_ptr<FrameSink> sink;
  std::shared_ptr<DiagnosticChannel> diag;
  TrackWriter writer;
  std::shared_ptr<Resampler> resampler;
  std::uint64_t writerAllocations = 0;
};

// A buffer of `frames` frames of a 1 kHz sine in every channel.
std::shared_ptr<AudioPCMBuffer> sineBuffer(const AudioFormat& format, std::uint32_t frames) {
  auto buffer = AudioPCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto v =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * f / format.sampleRate));
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
      if (format.interleaved) {
        buffer->floatChannelData()[0][f * format.channelCount + c] = v;
      } else {
        buffer->floatChannelData()[c][f] = v;
      }
    }
  }
  return buffer;
}

// One minute of audio per iteration in input buffers of `bufferFrames`:
// 10 ms buffers, as a device's I/O callback delivers them, or the 4096-frame
// buffers of the microphone's tap.
void BM_Pipeline(benchmark::State& state, double inRate, std::uint32_t inChannels, Track track,
                 std::uint32_t bufferFrames) {
  platform::linux_os::installSoxrAudioConverterFactory();
  const auto format = *AudioFormat::standard(CommonFormat::float32, inRate, inChannels, true);
  Pipeline pipeline(format, track);
  const auto buffer = sineBuffer(format, bufferFrames);
  std::int64_t fed = 0;  // input frames so far
  auto push = [&] {
    pipeline.push(*buffer, std::llround(static_cast<double>(fed) * 1e9 / inRate));
    fed += bufferFrames;
  };
  // Warm-up: one second, so that buffers and soxr's internals are grown.
  while (fed < static_cast<std::int64_t>(inRate)) push();
  const std::int64_t framesBefore = pipeline.writer.emittedFrames();
  const std::uint64_t allocationsBefore = gAllocations.load();
  const std::int64_t fedBefore = fed;
  pipeline.writerAllocations = 0;
  const auto perMinute = static_cast<std::int64_t>(60 * inRate);
  for (auto _ : state) {
    const std::int64_t until = fed + perMinute;
    while (fed < until) push();
  }
  const double frames =
      static_cast<double>(pipeline.writer.emittedFrames() - framesBefore) / kFrameSamples;
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(fed - fedBefore) / inRate,
                                                    benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocations.load() - allocationsBefore) / frames;
  state.counters["writer_allocs_per_frame"] =
      static_cast<double>(pipeline.writerAllocations) / frames;
  platform::installAudioConverterFactory(nullptr);
}

constexpr std::uint32_t kTapFrames = 4096;

// With --benchmark_repetitions, each case also reports the largest value of
// every counter over the repetitions: for x_realtime, the best run. On a
// shared machine whose speed drifts, the best run is the steadiest estimate
// of what the code itself costs; the median shows the drift.
double largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// What every pipeline case reports: milliseconds per minute of audio, and
// the best repetition beside the median.
void pipelineCase(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->ComputeStatistics("max", largest);
}

BENCHMARK_CAPTURE(BM_Pipeline, mono_44100_to_48000_10ms, 44100.0, 1u, Track::mic, 441u)
    ->Apply(pipelineCase);
BENCHMARK_CAPTURE(BM_Pipeline, mono_44100_to_48000_tap4096, 44100.0, 1u, Track::mic, kTapFrames)
    ->Apply(pipelineCase);
BENCHMARK_CAPTURE(BM_Pipeline, stereo_48000_passthrough_10ms, 48000.0, 2u, Track::system, 480u)
    ->Apply(pipelineCase);
BENCHMARK_CAPTURE(BM_Pipeline, mono_16000_to_48000_10ms, 16000.0, 1u, Track::mic, 160u)
    ->Apply(pipelineCase);
BENCHMARK_CAPTURE(BM_Pipeline, mono_16000_to_48000_tap4096, 16000.0, 1u, Track::mic, kTapFrames)
    ->Apply(pipelineCase);
BENCHMARK_CAPTURE(BM_Pipeline, stereo_96000_to_48000_10ms, 96000.0, 2u, Track::system, 960u)
    ->Apply(pipelineCase);

// The track writer alone on pre-made 10 ms batches (all in place before the
// count starts): what it allocates per frame in steady state.
void BM_TrackWriterOnly(benchmark::State& state) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<FrameSink>(devNull);
  auto diag = std::make_shared<DiagnosticChannel>(devNull);
  TrackWriter writer(Track::system, 48000, kFrameSamples, sink, diag);
  // Batches of 441 frames: frames and batches never line up, so every
  // append both completes a frame and leaves a partial one.
  std::vector<float> batch(441 * 2, 0.25f);
  std::int64_t position = 0;
  auto push = [&] {
    writer.append(batch, position);
    position += 441 * 1'000'000'000LL / 48000;
  };
  for (int i = 0; i < 100; ++i) push();
  const std::uint64_t before = gAllocations.load();
  const std::int64_t framesBefore = writer.emittedFrames();
  for (auto _ : state) push();
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocations.load() - before) /
      (static_cast<double>(writer.emittedFrames() - framesBefore) / kFrameSamples);
  close(devNull);
}
BENCHMARK(BM_TrackWriterOnly);

// The two fixed costs of the pipeline alone, for reading the figures above:
// the sample-rate converter (44.1 kHz mono to 48 kHz, 10 ms buffers) and the
// frame sink's one gathered write per 10 ms frame to /dev/null.
void BM_ConverterOnly(benchmark::State& state) {
  const auto from = *AudioFormat::standard(CommonFormat::float32, 44100, 1, true);
  const auto to = *AudioFormat::standard(CommonFormat::float32, 48000, 1, true);
  auto converter = platform::linux_os::SoxrAudioConverter::make(from, to);
  const auto buffer = sineBuffer(from, 441);
  auto out = AudioPCMBuffer::make(to, 4096);
  for (auto _ : state) {
    bool fed = false;
    converter->convert(
        *out, nullptr,
        [&](std::uint32_t, platform::AudioConverterInputStatus& status) -> const AudioPCMBuffer* {
          status = fed ? platform::AudioConverterInputStatus::noDataNow
                       : platform::AudioConverterInputStatus::haveData;
          const bool first = !fed;
          fed = true;
          return first ? buffer.get() : nullptr;
        });
    benchmark::DoNotOptimize(out->frameLength());
  }
  state.counters["x_realtime"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConverterOnly);

void BM_FrameSinkOnly(benchmark::State& state) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FrameSink sink(devNull);
  std::vector<float> payload(960, 0.25f);
  std::uint64_t pts = 0;
  for (auto _ : state) {
    if (!sink.emit(Track::system, pts, 480, false, payload.data(),
                   payload.size() * sizeof(float))) {
      state.SkipWithError("the frame sink could not write to /dev/null");
      break;
    }
    pts += 10'000'000;
  }
  // One frame is 10 ms of audio.
  state.counters["x_realtime"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  close(devNull);
}
BENCHMARK(BM_FrameSinkOnly);

// ---- Raw file conversion for the comparison with sox ------------------------

int convertRaw(const char* path, double inRate, std::uint32_t channels,
               std::uint32_t bufferFrames) {
  platform::linux_os::installSoxrAudioConverterFactory();
  std::FILE* in = std::fopen(path, "rb");
  if (!in) {
    std::perror(path);
    return 1;
  }
  // Reading the file in large blocks, as sox does, keeps the input side out
  // of the comparison.
  std::vector<char> readBuffer(1 << 20);
  std::setvbuf(in, readBuffer.data(), _IOFBF, readBuffer.size());
  const auto format = *AudioFormat::standard(CommonFormat::float32, inRate, channels, true);
  Pipeline pipeline(format, channels == 1 ? Track::mic : Track::system);
  const std::uint32_t frames = bufferFrames;
  auto buffer = AudioPCMBuffer::make(format, frames);
  std::int64_t done = 0;
  for (;;) {
    const std::size_t got =
        std::fread(buffer->floatChannelData()[0], sizeof(float) * channels, frames, in);
    if (got == 0) break;
    buffer->setFrameLength(static_cast<std::uint32_t>(got));
    pipeline.push(*buffer, std::llround(done * 1e9 / inRate));
    done += static_cast<std::int64_t>(got);
  }
  pipeline.writer.flushPartialWithSilence();
  std::fclose(in);
  std::fprintf(stderr, "converted %lld input frames into %lld output frames\n",
               static_cast<long long>(done),
               static_cast<long long>(pipeline.writer.emittedFrames()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--convert-raw") == 0) {
    const double rate = std::atof(argv[3]);
    const int frames = argc == 6 ? std::atoi(argv[5]) : static_cast<int>(rate / 100);
    if (!(rate > 0) || frames <= 0) {
      std::fprintf(stderr, "--convert-raw: the rate and the buffer frames must be positive\n");
      return 2;
    }
    return convertRaw(argv[2], rate, static_cast<std::uint32_t>(std::atoi(argv[4])),
                      static_cast<std::uint32_t>(frames));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
