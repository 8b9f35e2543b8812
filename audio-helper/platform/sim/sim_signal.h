// What a simulated device or process sounds like: a signal that fills a
// block of one channel's samples per call.
//
// The simulated HAL and audio engine ask for every sample of every cycle, so
// a signal is filled a block at a time rather than called sample by sample
// through a function object. A signal can still be written as a plain
// function of (frame, channel): that function is inlined into the block
// loop. Periodic signals (`sine`, `tone`) copy runs from a table of one exact
// period, so a sample's value does not depend on how the cycles cut the
// stream into blocks, nor on how long the stream has run.
//
// Threading: a signal is an immutable value; `fill` may run on any number
// of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::sim {

class Signal {
 public:
  // Writes samples `first` ... `first + frames - 1` of `channel` (frames
  // counted from the start of the device) at out[0], out[stride], ...
  using Block = std::function<void(std::uint64_t first, std::uint32_t channel, float* out,
                                   std::size_t frames, std::size_t stride)>;

  // Silence.
  Signal() = default;
  Signal(std::nullptr_t) {}  // implicit: `setSystemSignal(nullptr)`

  // A signal given sample by sample: `perSample(frame, channel)`.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Signal> &&
           std::is_invocable_r_v<float, const F&, std::uint64_t, std::uint32_t>)
      Signal(F perSample)  // implicit: signals are written as lambdas
      : Signal(fromBlocks([f = std::move(perSample)](std::uint64_t first, std::uint32_t channel,
                                                     float* out, std::size_t frames,
                                                     std::size_t stride) {
          for (std::size_t i = 0; i < frames; ++i) out[i * stride] = f(first + i, channel);
        })) {}

  // A signal that fills whole blocks itself.
  static Signal fromBlocks(Block block);

  explicit operator bool() const { return block_ != nullptr; }

  void fill(std::uint64_t first, std::uint32_t channel, float* out, std::size_t frames,
            std::size_t stride = 1) const;
  // One sample.
  float operator()(std::uint64_t frame, std::uint32_t channel) const;

 private:
  std::shared_ptr<const Block> block_;  // shared: the HAL copies signals every cycle
};

// A sine of `hz` at `amplitude` for a stream of `rate` frames per second.
Signal sine(double hz, double rate, float amplitude = 0.5f);

// The same sine, beeping: `onFrames` of it, then `offFrames` of silence,
// repeated from frame 0. Either count 0: it never stops.
Signal tone(double hz, double rate, float amplitude, std::uint64_t onFrames,
            std::uint64_t offFrames);

// The sum of `sources`; silence when there are none.
Signal mix(std::vector<Signal> sources);

}  // namespace platform::sim
