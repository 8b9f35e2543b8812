/*
 * Exercises the soxr converter through its public interface: construction limits, channel mapping
 * at equal rates, streaming through roomy and tiny output buffers, the end-of-stream drain and
 * reset, format errors, and factory installation. OneShot plays the converter's input callback and
 * counts how often it is asked. `stream` drives a one-second sine through the convert loop a
 * caller would write and collects every output sample, so tests can compare converters set up
 * differently, sample for sample.
 */
#include "audio-helper/platform/linux/soxr_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace platform::linux_os {
namespace {

// Unwraps AudioFormat::standard without checking, so callers pass only combinations it accepts.
AudioFormat fmt(CommonFormat common, double rate, std::uint32_t channels, bool interleaved = true) {
  return *AudioFormat::standard(common, rate, channels, interleaved);
}

// Feeds `input` once per call, then answers `then` (no-data-now by default).
struct OneShot {
  const AudioPCMBuffer* buffer;
  AudioConverterInputStatus then = AudioConverterInputStatus::noDataNow;
  int calls = 0;
  // The block captures `this`, so the OneShot must outlive every convert call that uses it;
  // `calls` counts every ask, including those answered with `then`.
  AudioConverterInputBlock block() {
    return [this](std::uint32_t, AudioConverterInputStatus& status) -> const AudioPCMBuffer* {
      ++calls;
      // Only the first ask hands over the buffer; with a null buffer even the first ask answers
      // `then`.
      if (calls == 1 && buffer) {
        status = AudioConverterInputStatus::haveData;
        return buffer;
      }
      status = then;
      return nullptr;
    };
  }
};

// Reads channel pointer 0 for frameLength × channelCount samples, which covers every sample only
// in an interleaved float32 buffer, the kind of output these tests read.
std::vector<float> frames(const AudioPCMBuffer& b) {
  const float* p = b.floatChannelData()[0];
  return std::vector<float>(p, p + b.frameLength() * b.format().channelCount);
}

// Refused: int16 output, non-interleaved output and a zero input rate. Accepted: six
// non-interleaved int32 channels at 44.1 kHz into stereo float32 at 48 kHz, which needs both a
// downmix and a rate conversion.
TEST(SoxrAudioConverter, RefusesWhatItCannotProduce) {
  const auto f32 = fmt(CommonFormat::float32, 48000, 2);
  EXPECT_EQ(SoxrAudioConverter::make(f32, fmt(CommonFormat::int16, 48000, 2)), nullptr);
  EXPECT_EQ(SoxrAudioConverter::make(f32, fmt(CommonFormat::float32, 48000, 2, false)), nullptr);
  EXPECT_EQ(SoxrAudioConverter::make(AudioFormat{CommonFormat::float32, 0, 2, true}, f32), nullptr);
  EXPECT_NE(SoxrAudioConverter::make(fmt(CommonFormat::int32, 44100, 6, false), f32), nullptr);
}

TEST(SoxrAudioConverter, ChannelMappingAtEqualRates) {
  // One frame per case; values chosen so that every mapping is visible.
  struct Case {
    const char* name;
    AudioFormat from;
    std::uint32_t outChannels;
    bool downmix;
    std::vector<double> channelValues;  // one sample per input channel
    std::vector<float> want;
  };
  // Worked mappings: stereo to mono averages (0.5 + -0.25) / 2 = 0.125. Four to two fits input
  // channel i being averaged into output i mod 2: (0.5 + 0.1) / 2 = 0.3 and (0.25 + -0.25) / 2 =
  // 0. Integers scale by their full range: -32768 / 32768 = -1 and 1073741824 / 2^31 = 0.5. With
  // downmix off, channel 0 is kept and the other is dropped.
  const Case cases[] = {
      {"float32 stereo passthrough",
       fmt(CommonFormat::float32, 48000, 2),
       2,
       true,
       {0.5, -0.25},
       {0.5f, -0.25f}},
      {"mono duplicated into stereo",
       fmt(CommonFormat::float32, 48000, 1),
       2,
       true,
       {0.5},
       {0.5f, 0.5f}},
      {"non-interleaved mono passthrough",
       fmt(CommonFormat::float32, 48000, 1, false),
       1,
       true,
       {0.5},
       {0.5f}},
      {"non-interleaved mono duplicated into stereo",
       fmt(CommonFormat::float32, 48000, 1, false),
       2,
       true,
       {0.5},
       {0.5f, 0.5f}},
      {"stereo mixed down to mono",
       fmt(CommonFormat::float32, 48000, 2, false),
       1,
       true,
       {0.5, -0.25},
       {0.125f}},
      {"stereo truncated without downmix",
       fmt(CommonFormat::float32, 48000, 2),
       1,
       false,
       {0.5, -0.25},
       {0.5f}},
      {"four channels mixed to stereo",
       fmt(CommonFormat::float32, 48000, 4, false),
       2,
       true,
       {0.5, 0.25, 0.1, -0.25},
       {0.3f, 0.0f}},
      {"int16 non-interleaved",
       fmt(CommonFormat::int16, 48000, 2, false),
       2,
       true,
       {-32768, 16384},
       {-1.0f, 0.5f}},
      {"int32 interleaved", fmt(CommonFormat::int32, 48000, 1), 1, true, {1073741824}, {0.5f}},
      {"float64 to mono", fmt(CommonFormat::float64, 48000, 2), 1, true, {1.0, 0.0}, {0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = fmt(CommonFormat::float32, 48000, c.outChannels);
    auto converter = SoxrAudioConverter::make(c.from, to);
    ASSERT_NE(converter, nullptr);
    converter->setDownmix(c.downmix);
    auto in = AudioPCMBuffer::make(c.from, 1);
    in->setFrameLength(1);
    const auto& list = in->audioBufferList();
    for (std::uint32_t ch = 0; ch < c.from.channelCount; ++ch) {
      // Non-interleaved input has one block per channel, with the sample at index 0; interleaved
      // input has one block, with the sample at index ch.
      const std::uint32_t block = c.from.interleaved ? 0 : ch;
      const std::uint32_t index = c.from.interleaved ? ch : 0;
      void* data = list.buffers()[block].mData;
      switch (c.from.commonFormat) {
        case CommonFormat::float32:
          static_cast<float*>(data)[index] = static_cast<float>(c.channelValues[ch]);
          break;
        case CommonFormat::float64:
          static_cast<double*>(data)[index] = c.channelValues[ch];
          break;
        case CommonFormat::int16:
          static_cast<std::int16_t*>(data)[index] = static_cast<std::int16_t>(c.channelValues[ch]);
          break;
        case CommonFormat::int32:
          static_cast<std::int32_t*>(data)[index] = static_cast<std::int32_t>(c.channelValues[ch]);
          break;
        default:
          FAIL();
      }
    }
    // Capacity 8 for one input frame: equal rates give exactly one frame back, which is checked
    // below.
    auto out = AudioPCMBuffer::make(to, 8);
    OneShot feed{in.get()};
    // The first ask yields the frame and the second gets noDataNow, so the call ends with
    // inputRanDry.
    EXPECT_EQ(converter->convert(*out, nullptr, feed.block()),
              AudioConverterOutputStatus::inputRanDry);
    ASSERT_EQ(out->frameLength(), 1u);
    const auto got = frames(*out);
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

// Runs `total` frames of a 1 kHz sine through a converter in blocks of
// `block` frames with an output buffer of `outCapacity` frames, calling
// `convert` until each block's output is all out, then drains.
struct StreamResult {
  std::vector<float> out;
  int endOfStreamCalls = 0;
};

StreamResult stream(AudioConverter& converter, std::uint32_t total, std::uint32_t block,
                    std::uint32_t outCapacity) {
  StreamResult result;
  const auto& from = converter.inputFormat();
  auto in = AudioPCMBuffer::make(from, block);
  auto out = AudioPCMBuffer::make(converter.outputFormat(), outCapacity);
  std::uint32_t done = 0;
  while (done < total) {
    // The last block is shorter when `block` does not divide `total`.
    const std::uint32_t n = std::min(block, total - done);
    in->setFrameLength(n);
    // Writes through channel pointer 0 at stride 1, which is right only for mono input,
    // interleaved or not. The phase uses the global frame index done + f, so the sine runs on
    // across blocks.
    for (std::uint32_t f = 0; f < n; ++f) {
      in->floatChannelData()[0][f] = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * 1000 * (done + f) / from.sampleRate));
    }
    done += n;
    OneShot feed{in.get()};
    // After its first ask, each block's OneShot answers noDataNow, so repeated calls only hand out
    // held output until the status is no longer haveData.
    for (;;) {
      const auto status = converter.convert(*out, nullptr, feed.block());
      const auto got = frames(*out);
      result.out.insert(result.out.end(), got.begin(), got.end());
      if (status != AudioConverterOutputStatus::haveData) break;
    }
  }
  OneShot end{nullptr, AudioConverterInputStatus::endOfStream};
  // Any status before endOfStream must be haveData, so a small output buffer may take several
  // calls to drain.
  for (;;) {
    const auto status = converter.convert(*out, nullptr, end.block());
    const auto got = frames(*out);
    result.out.insert(result.out.end(), got.begin(), got.end());
    if (status == AudioConverterOutputStatus::endOfStream) break;
    EXPECT_EQ(status, AudioConverterOutputStatus::haveData);
  }
  result.endOfStreamCalls = end.calls;
  return result;
}

TEST(SoxrAudioConverter, SmallOutputBuffersLoseNothing) {
  // The same stream through a roomy and a tiny output buffer: the roomy one
  // takes the output straight, the tiny one keeps what does not fit for later
  // calls, so both give identical samples, and after the drain the output
  // length is the input length times the ratio.
  const double rates[] = {44100, 48000};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    const auto from = fmt(CommonFormat::float32, rate, 1);
    const auto to = fmt(CommonFormat::float32, 48000, 1);
    auto roomy = SoxrAudioConverter::make(from, to);
    auto tiny = SoxrAudioConverter::make(from, to);
    // A microphone's standard format: one channel, not interleaved.
    auto planar = SoxrAudioConverter::make(fmt(CommonFormat::float32, rate, 1, false), to);
    // One second of input in blocks of rate / 100 frames (441 at 44.1 kHz, 480 at 48 kHz); after
    // the drain, 48000 output frames are expected, within one.
    const auto frames = static_cast<std::uint32_t>(rate);
    const auto a = stream(*roomy, frames, frames / 100, 4096);
    // A 7-frame output buffer is far smaller than a block's usual output of about 480 frames, so
    // most output passes through the held samples.
    const auto b = stream(*tiny, frames, frames / 100, 7);
    EXPECT_EQ(a.out, b.out);
    // Mono non-interleaved input must give the same samples as mono interleaved input.
    EXPECT_EQ(stream(*planar, frames, frames / 100, 4096).out, a.out);
    EXPECT_NEAR(static_cast<double>(a.out.size()), 48000.0, 1.0);
    EXPECT_EQ(a.endOfStreamCalls, 1);  // asked once; the drain needs no more input
    // Zero delay after the drain: nothing is left in soxr or held back.
    EXPECT_EQ(roomy->delayFrames(), 0.0);
  }
}

TEST(SoxrAudioConverter, EqualRatesAreABitExactCopy) {
  const auto f = fmt(CommonFormat::float32, 48000, 1);
  auto converter = SoxrAudioConverter::make(f, f);
  // 480-frame blocks into a 480-frame buffer, so each block's output fits in one call.
  const auto r = stream(*converter, 4800, 480, 480);
  ASSERT_EQ(r.out.size(), 4800u);
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    // The expected value repeats stream's expression in the same order of operations, so exact
    // equality holds only if samples pass through unchanged.
    ASSERT_EQ(r.out[i],
              static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0)));
  }
}

TEST(SoxrAudioConverter, EndOfStreamHoldsUntilReset) {
  const auto from = fmt(CommonFormat::float32, 44100, 1);
  const auto to = fmt(CommonFormat::float32, 48000, 1);
  auto converter = SoxrAudioConverter::make(from, to);
  auto in = AudioPCMBuffer::make(from, 441);
  in->setFrameLength(441);
  auto out = AudioPCMBuffer::make(to, 2048);
  OneShot feed{in.get()};
  converter->convert(*out, nullptr, feed.block());
  // After 441 frames (10 ms) fed once, some output is still inside soxr, so the delay is positive.
  EXPECT_GT(converter->delayFrames(), 0.0);
  OneShot end{nullptr, AudioConverterInputStatus::endOfStream};
  EXPECT_EQ(converter->convert(*out, nullptr, end.block()),
            AudioConverterOutputStatus::endOfStream);
  // The drained frames arrive in the same call that returns endOfStream.
  EXPECT_GT(out->frameLength(), 0u);
  // After the end of the stream no input is taken (soxr must not see input
  // after a drain) until a reset.
  OneShot more{in.get()};
  EXPECT_EQ(converter->convert(*out, nullptr, more.block()),
            AudioConverterOutputStatus::endOfStream);
  EXPECT_EQ(out->frameLength(), 0u);
  // After endOfStream the converter answers without asking for input.
  EXPECT_EQ(more.calls, 0);
  converter->reset();
  OneShot again{in.get()};
  EXPECT_EQ(converter->convert(*out, nullptr, again.block()),
            AudioConverterOutputStatus::inputRanDry);
  // After the reset it asks twice: once for the buffer, then again, getting noDataNow, which ends
  // the call with inputRanDry.
  EXPECT_EQ(again.calls, 2);
}

TEST(SoxrAudioConverter, WrongFormatsAreErrors) {
  const auto from = fmt(CommonFormat::float32, 44100, 2);
  const auto to = fmt(CommonFormat::float32, 48000, 2);
  auto converter = SoxrAudioConverter::make(from, to);
  std::string error;
  // Mono output for a stereo converter fails even though no input is supplied.
  auto wrongOut = AudioPCMBuffer::make(fmt(CommonFormat::float32, 48000, 1), 64);
  OneShot none{nullptr};
  EXPECT_EQ(converter->convert(*wrongOut, &error, none.block()), AudioConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());
  // Input at 48 kHz for a converter expecting 44.1 kHz is an error, with a message.
  auto wrongIn = AudioPCMBuffer::make(fmt(CommonFormat::float32, 48000, 2), 64);
  wrongIn->setFrameLength(64);
  auto out = AudioPCMBuffer::make(to, 256);
  OneShot feed{wrongIn.get()};
  error.clear();
  EXPECT_EQ(converter->convert(*out, &error, feed.block()), AudioConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());
}

TEST(SoxrAudioConverter, FactoryInstall) {
  const auto f = fmt(CommonFormat::float32, 48000, 1);
  installSoxrAudioConverterFactory();
  EXPECT_NE(audioConverterFactory().make(f, f), nullptr);
  // The factory is process-wide state, so the test installs null again before returning.
  installAudioConverterFactory(nullptr);
}

}  // namespace
}  // namespace platform::linux_os
