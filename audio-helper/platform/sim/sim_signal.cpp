/*
 * Builds signals as shared block functions. A default or null signal writes zeros. `tone`
 * precomputes one exact sine period when the frequency and rate allow it, and otherwise computes
 * each sample by formula. `mix` sums its sources into the caller's buffer. Copies of a signal
 * share the same block, and copies of a tone share the same table.
 */
#include "audio-helper/platform/sim/sim_signal.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <numeric>

namespace platform::sim {

namespace {

// Sample `frame` of the sine, straight from the formula.
float sineAt(double hz, double rate, double amplitude, std::uint64_t frame) {
  // The phase comes from the absolute frame number, so no error builds up from sample to sample.
  const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate;
  return static_cast<float>(amplitude * std::sin(phase));
}

// Below 2^31 in magnitude, so the casts to unsigned 64-bit in `exactPeriod` stay in range.
bool isWhole(double v) { return std::isfinite(v) && std::abs(v) < 0x1p31 && v == std::trunc(v); }

// Frames after which the sine repeats exactly: rate / gcd(rate, hz) for a
// whole frequency at a whole rate; 0 when it never does so exactly.
std::uint64_t exactPeriod(double hz, double rate) {
  std::uint64_t frames = 0;
  if (isWhole(hz) && isWhole(rate) && rate >= 1) {
    const auto r = static_cast<std::uint64_t>(rate);
    // For 440 Hz at 48000 frames per second the gcd is 40, so the period is 1200 frames; 0 Hz
    // gives a period of 1 frame.
    frames = r / std::gcd(r, static_cast<std::uint64_t>(std::abs(hz)));
  }
  return frames;
}

// One sine, by table or by formula, with optional beeping.
struct Sine {
  double hz;
  double rate;
  double amplitude;
  std::uint64_t on;                                  // frames of sound per beep; 0: no beeping
  std::uint64_t cycle;                               // frames from one beep to the next
  std::shared_ptr<const std::vector<float>> period;  // one exact period, or null

  // Writes `frames` frames of the sine from `first`, uninterrupted.
  void sound(std::uint64_t first, float* out, std::size_t frames, std::size_t stride) const {
    if (period) {
      const std::vector<float>& table = *period;
      // Starts mid-table at the frame's place in the period, then wraps to 0: with a table of 48
      // and first 100, it starts at 4.
      std::size_t at = first % table.size();
      for (std::size_t done = 0; done < frames; at = 0) {
        const std::size_t run = std::min(frames - done, table.size() - at);
        copy(table.data() + at, run, out + done * stride, stride);
        done += run;
      }
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        out[i * stride] = sineAt(hz, rate, amplitude, first + i);
      }
    }
  }

  static void copy(const float* from, std::size_t count, float* out, std::size_t stride) {
    if (stride == 1) {
      std::copy_n(from, count, out);
    } else {
      for (std::size_t i = 0; i < count; ++i) out[i * stride] = from[i];
    }
  }

  void fill(std::uint64_t first, float* out, std::size_t frames, std::size_t stride) const {
    std::size_t done = 0;
    while (done < frames) {
      const std::uint64_t frame = first + done;
      // `cycle` is used only while beeping, when it exceeds `on`, so it is never 0 here. With on 3
      // and off 2, frame 7 is audible with 1 frame left, and frame 8 is silent with 2 left.
      const std::uint64_t inCycle = on > 0 ? frame % cycle : 0;
      const bool audible = on == 0 || inCycle < on;
      const std::uint64_t left = on == 0 ? frames - done : (audible ? on : cycle) - inCycle;
      const std::size_t run =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, frames - done));
      if (audible) {
        // The absolute frame is passed, so each beep is cut from one continuous sine rather than
        // restarting it.
        sound(frame, out + done * stride, run, stride);
      } else {
        for (std::size_t i = 0; i < run; ++i) out[(done + i) * stride] = 0.0f;
      }
      done += run;
    }
  }
};

}  // namespace

Signal Signal::fromBlocks(Block block) {
  Signal signal;
  // An empty function leaves no block, so the signal is silence and tests false.
  if (block) signal.block_ = std::make_shared<const Block>(std::move(block));
  return signal;
}

void Signal::fill(std::uint64_t first, std::uint32_t channel, float* out, std::size_t frames,
                  std::size_t stride) const {
  if (block_) {
    (*block_)(first, channel, out, frames, stride);
  } else {
    for (std::size_t i = 0; i < frames; ++i) out[i * stride] = 0.0f;
  }
}

float Signal::operator()(std::uint64_t frame, std::uint32_t channel) const {
  float sample = 0.0f;
  fill(frame, channel, &sample, 1);
  return sample;
}

Signal sine(double hz, double rate, float amplitude) { return tone(hz, rate, amplitude, 0, 0); }

Signal tone(double hz, double rate, float amplitude, std::uint64_t onFrames,
            std::uint64_t offFrames) {
  const bool beeps = onFrames > 0 && offFrames > 0;
  Sine s{hz, rate, amplitude, beeps ? onFrames : 0, onFrames + offFrames, nullptr};
  if (const std::uint64_t frames = exactPeriod(hz, rate)) {
    auto table = std::make_shared<std::vector<float>>(frames);
    for (std::uint64_t i = 0; i < frames; ++i) (*table)[i] = sineAt(hz, rate, amplitude, i);
    s.period = std::move(table);
  }
  return Signal::fromBlocks([s](std::uint64_t first, std::uint32_t, float* out, std::size_t frames,
                                std::size_t stride) { s.fill(first, out, frames, stride); });
}

Signal mix(std::vector<Signal> sources) {
  // A single source is returned as it is, with no wrapping.
  Signal mixed = sources.empty() ? Signal() : sources.front();
  if (sources.size() > 1) {
    mixed = Signal::fromBlocks(
        [sources = std::move(sources)](std::uint64_t first, std::uint32_t channel, float* out,
                                       std::size_t frames, std::size_t stride) {
          sources.front().fill(first, channel, out, frames, stride);
          // The other sources are filled densely into scratch storage, made anew on each call, and
          // added at the caller's stride.
          std::vector<float> more(frames);
          for (std::size_t s = 1; s < sources.size(); ++s) {
            sources[s].fill(first, channel, more.data(), frames);
            for (std::size_t i = 0; i < frames; ++i) out[i * stride] += more[i];
          }
        });
  }
  return mixed;
}

}  // namespace platform::sim
