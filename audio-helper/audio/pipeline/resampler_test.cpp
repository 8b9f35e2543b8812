#include "audio-helper/audio/pipeline/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/audio/pipeline/captured_output.h"
#include "audio-helper/platform/linux/soxr_converter.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using platform::AudioFormat;
using platform::AudioPCMBuffer;
using platform::CommonFormat;

constexpr std::int64_t kMs = 1'000'000;

AudioFormat fmt(CommonFormat common, double rate, std::uint32_t channels, bool interleaved = true) {
  return *AudioFormat::standard(common, rate, channels, interleaved);
}

// A mono float buffer whose samples count up from `first`, so every output
// sample of the fake converter names the input frame it came from.
std::shared_ptr<AudioPCMBuffer> counting(double rate, std::uint32_t frames, float first) {
  auto b = AudioPCMBuffer::make(fmt(CommonFormat::float32, rate, 1), std::max(frames, 1u));
  b->setFrameLength(frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    b->floatChannelData()[0][i] = first + static_cast<float>(i);
  return b;
}

class FakeConverterTest : public ::testing::Test {
 protected:
  platform::sim::TestEnvironment env;
  platform::sim::FakeAudioConverterFactory* factory = &env.audioConverterFactory();
};

struct WantChunk {
  std::int64_t positionNs;
  std::size_t frames;
  float first;  // input frame number of the chunk's first sample
};
struct Buffer {
  std::int64_t positionNs;
  std::uint32_t frames;
  std::vector<WantChunk> chunks;
  bool fail = false;  // the converter fails this conversion
};

TEST_F(FakeConverterTest, PositionsAcrossDiscontinuities) {
  // 48 kHz to 48 kHz through a converter that holds back 100 frames
  // (2,083,333 ns). Buffers of 480 frames (10 ms).
  struct Case {
    const char* name;
    std::uint32_t holdBack;
    std::vector<Buffer> buffers;
    int resets;
  };
  const Case cases[] = {
      {"continuous within 1.5 ms, then 2.5 ms late, then 2.5 ms early",
       100,
       {
           {0, 480, {{0, 380, 0}}},
           // Continuous: the output starts with the 100 frames held back,
           // which lie 100 frames before this buffer.
           {11'500'000, 480, {{11'500'000 - 2'083'333, 480, 380}}},
           // Late by 2.5 ms: the held-back frames are drained at the tail of
           // the old stretch, and the new buffer's output sits at its own
           // position.
           {24'000'000, 480, {{21'500'000 - 2'083'333, 100, 860}, {24'000'000, 380, 960}}},
           // Early by 2.5 ms: the same.
           {31'500'000, 480, {{34'000'000 - 2'083'333, 100, 1340}, {31'500'000, 380, 1440}}},
       },
       2},
      {"nothing held back: a discontinuity resets without a drain chunk",
       0,
       {
           {0, 480, {{0, 480, 0}}},
           {50 * kMs, 480, {{50 * kMs, 480, 480}}},
       },
       1},
      {"a zero-length buffer changes nothing",
       100,
       {
           {0, 480, {{0, 380, 0}}},
           {999 * kMs, 0, {}},
           {10 * kMs, 480, {{10 * kMs - 2'083'333, 480, 380}}},
       },
       0},
      {"a failed conversion gives nothing, and the next chunk carries the backlog",
       100,
       {
           {0, 480, {{0, 380, 0}}},
           {10 * kMs, 480, {}, true},
           // Backlog 580 frames: the chunk starts at input frame 380.
           {20 * kMs, 480, {{20 * kMs - 12'083'333, 960, 380}}},
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory->next.holdBackFrames = c.holdBack;
    auto resampler = Resampler::create(fmt(CommonFormat::float32, 48000, 1), 48000, 1);
    ASSERT_NE(resampler, nullptr);
    auto& state = *factory->made.back();
    EXPECT_TRUE(state.downmix);
    float next = 0;
    for (std::size_t b = 0; b < c.buffers.size(); ++b) {
      SCOPED_TRACE("buffer " + std::to_string(b));
      const Buffer& buffer = c.buffers[b];
      state.failConversions = buffer.fail;
      const auto expectedBefore = resampler->expectedInputPositionNs();
      const auto chunks =
          resampler->convert(*counting(48000, buffer.frames, next), buffer.positionNs);
      next += static_cast<float>(buffer.frames);
      ASSERT_EQ(chunks.size(), buffer.chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].positionNs, buffer.chunks[i].positionNs) << "chunk " << i;
        ASSERT_EQ(chunks[i].samples.size(), buffer.chunks[i].frames) << "chunk " << i;
        EXPECT_EQ(chunks[i].samples.front(), buffer.chunks[i].first) << "chunk " << i;
      }
      if (buffer.frames == 0) {
        EXPECT_EQ(resampler->expectedInputPositionNs(), expectedBefore);
      } else {
        EXPECT_EQ(resampler->expectedInputPositionNs(), buffer.positionNs + 10 * kMs);
      }
    }
    EXPECT_EQ(state.resets, c.resets);
  }
}

TEST_F(FakeConverterTest, EachPullFeedsItsInputOnceAndNeverWaits) {
  factory->next.holdBackFrames = 100;
  auto resampler = Resampler::create(fmt(CommonFormat::float32, 48000, 1), 48000, 1);
  auto& state = *factory->made.back();
  resampler->convert(*counting(48000, 480, 0), 0);
  resampler->convert(*counting(48000, 480, 480), 30 * kMs);  // drain, then the buffer
  using S = platform::AudioConverterInputStatus;
  EXPECT_EQ(state.answers,
            (std::vector<S>{S::haveData, S::noDataNow, S::endOfStream, S::haveData, S::noDataNow}));
}

TEST_F(FakeConverterTest, OutputCapacityForOneBuffer) {
  // 441 frames at 44.1 kHz to 48 kHz: ceil(441 x 48000 / 44100) + 64.
  auto resampler = Resampler::create(fmt(CommonFormat::float32, 44100, 1), 48000, 1);
  resampler->convert(*counting(44100, 441, 0), 0);
  ASSERT_FALSE(factory->made.back()->outputCapacities.empty());
  EXPECT_EQ(factory->made.back()->outputCapacities.front(), 544u);
  EXPECT_EQ(Resampler::outputCapacity(441, 48000, 44100), 544u);
}

TEST_F(FakeConverterTest, NonInterleavedInputComesOutInterleaved) {
  const auto from = fmt(CommonFormat::float32, 48000, 2, false);
  auto resampler = Resampler::create(from, 48000, 2);
  auto buffer = AudioPCMBuffer::make(from, 3);
  buffer->setFrameLength(3);
  for (std::uint32_t f = 0; f < 3; ++f) {
    buffer->floatChannelData()[0][f] = static_cast<float>(f);
    buffer->floatChannelData()[1][f] = -static_cast<float>(f);
  }
  const auto chunks = resampler->convert(*buffer, 0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(std::vector<float>(chunks[0].samples.begin(), chunks[0].samples.end()),
            (std::vector<float>{0, -0.0f, 1, -1, 2, -2}));
}

TEST_F(FakeConverterTest, CreationFailures) {
  EXPECT_EQ(Resampler::create(AudioFormat{CommonFormat::float32, 0, 2, false}, 48000, 2), nullptr);
  EXPECT_EQ(Resampler::create(fmt(CommonFormat::float32, 48000, 2), 48000, 0), nullptr);
  factory->next.refuseCreation = true;
  EXPECT_EQ(Resampler::create(fmt(CommonFormat::float32, 48000, 2), 48000, 2), nullptr);
}

class SoxrTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::linux_os::installSoxrAudioConverterFactory(); }
  platform::sim::TestEnvironment env;
};

TEST_F(SoxrTest, EqualRatesGiveZeroBacklogAndEqualPositions) {
  struct Case {
    const char* name;
    AudioFormat from;
    std::uint32_t channels;
  };
  const Case cases[] = {
      {"float32 stereo", fmt(CommonFormat::float32, 48000, 2), 2},
      {"mono into stereo", fmt(CommonFormat::float32, 48000, 1), 2},
      {"int16 non-interleaved stereo into mono", fmt(CommonFormat::int16, 48000, 2, false), 1},
      {"float32 non-interleaved voice channels into mono",
       fmt(CommonFormat::float32, 48000, 3, false), 1},
  };
  const std::int64_t positions[] = {0, 10 * kMs, 20 * kMs + 1'500'000, 500 * kMs, 510 * kMs};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resampler = Resampler::create(c.from, 48000, c.channels);
    ASSERT_NE(resampler, nullptr);
    auto buffer = AudioPCMBuffer::make(c.from, 480);
    buffer->setFrameLength(480);
    for (std::int64_t position : positions) {
      const auto chunks = resampler->convert(*buffer, position);
      ASSERT_EQ(chunks.size(), 1u);  // a jump drains nothing
      EXPECT_EQ(chunks[0].positionNs, position);
      EXPECT_EQ(chunks[0].samples.size(), 480u * c.channels);
      EXPECT_EQ(resampler->backlogFrames(), 0.0);
    }
  }
}

// A chunk copied out of the resampler, which reuses its own storage at the
// next conversion.
struct OwnedChunk {
  std::vector<float> samples;
  std::int64_t positionNs;
};
OwnedChunk own(const Resampler::Chunk& c) {
  return OwnedChunk{{c.samples.begin(), c.samples.end()}, c.positionNs};
}

// A 1 kHz sine at half scale, at time t seconds.
double sine(double t) { return 0.5 * std::sin(2 * std::numbers::pi * 1000 * t); }

TEST_F(SoxrTest, SineThrough44100To48000KeepsQualityAndPhase) {
  const double inRate = 44100;
  const double outRate = 48000;
  auto resampler = Resampler::create(fmt(CommonFormat::float32, inRate, 1), outRate, 1);
  ASSERT_NE(resampler, nullptr);
  // Two seconds in buffers of 512 frames, each placed at its first sample's
  // time, starting 3 s into the capture.
  const std::int64_t start = 3'000'000'000;
  std::vector<OwnedChunk> chunks;
  const std::uint32_t total = 88200;
  std::uint32_t done = 0;
  auto buffer = AudioPCMBuffer::make(fmt(CommonFormat::float32, inRate, 1), 512);
  while (done < total) {
    const std::uint32_t n = std::min(512u, total - done);
    buffer->setFrameLength(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      buffer->floatChannelData()[0][i] = static_cast<float>(sine((done + i) / inRate));
    }
    const std::int64_t position = start + std::llround(done * 1e9 / inRate);
    for (const auto& c : resampler->convert(*buffer, position)) chunks.push_back(own(c));
    done += n;
  }
  // A jump drains the tail, which lands where the stream left off (checked
  // below with the other chunks); the output after the jump starts exactly
  // at the new buffer's position, however many buffers soxr takes to give it.
  const std::int64_t end = start + std::llround(total * 1e9 / inRate);
  const std::int64_t resumed = end + 1'000'000'000;
  auto drained = resampler->convert(*buffer, resumed);
  ASSERT_FALSE(drained.empty());
  EXPECT_LT(drained[0].positionNs, end);
  chunks.push_back(own(drained[0]));
  std::optional<std::int64_t> afterNs;
  if (drained.size() > 1) afterNs = drained[1].positionNs;
  for (int i = 1; !afterNs && i < 10; ++i) {
    const auto after = resampler->convert(*buffer, resumed + std::llround(i * 512 * 1e9 / inRate));
    if (!after.empty()) afterNs = after[0].positionNs;
  }
  ASSERT_TRUE(afterNs.has_value());
  EXPECT_EQ(*afterNs, resumed);

  // The chunks join up: each starts within one output sample of where the
  // previous one ended.
  const double sampleNs = 1e9 / outRate;
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().positionNs, start);
  std::vector<float> stream;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const double streamNs = start + stream.size() * sampleNs;
    EXPECT_LT(std::abs(chunks[i].positionNs - streamNs), sampleNs) << "chunk " << i;
    stream.insert(stream.end(), chunks[i].samples.begin(), chunks[i].samples.end());
  }
  EXPECT_NEAR(static_cast<double>(stream.size()), total * outRate / inRate, 1.0);

  // Quality: against the analytic sine on the output grid, edges skipped.
  const std::size_t edge = 2400;  // 50 ms
  double signal = 0;
  double noise = 0;
  for (std::size_t k = edge; k + edge < stream.size(); ++k) {
    const double want = sine(k / outRate);
    signal += want * want;
    noise += (stream[k] - want) * (stream[k] - want);
  }
  const double snrDb = 10 * std::log10(signal / noise);
  EXPECT_GE(snrDb, 120.0);
  RecordProperty("snrDb", std::to_string(snrDb));

  // Phase: fit each chunk to a sine at the chunk's own timeline position;
  // the time offset of the fit is within one output sample.
  std::size_t checked = 0;
  double worstOffsetSeconds = 0;
  for (const auto& c : chunks) {
    const double t0 = (c.positionNs - start) / 1e9;
    if (t0 < 0.05 || t0 > total / inRate - 0.06 || c.samples.size() < 96) continue;
    // Least squares: samples ~ A sin(w) + B cos(w) = R sin(w + phi).
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t k = 0; k < c.samples.size(); ++k) {
      const double w = 2 * std::numbers::pi * 1000 * (t0 + k / outRate);
      const double sw = std::sin(w);
      const double cw = std::cos(w);
      ss += sw * sw;
      sc += sw * cw;
      cc += cw * cw;
      ys += c.samples[k] * sw;
      yc += c.samples[k] * cw;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    const double offsetSeconds = std::atan2(b, a) / (2 * std::numbers::pi * 1000);
    EXPECT_LT(std::abs(offsetSeconds), 1 / outRate);
    EXPECT_LT(std::abs(offsetSeconds), 2e-9);  // in fact within the nanosecond rounding
    worstOffsetSeconds = std::max(worstOffsetSeconds, std::abs(offsetSeconds));
    ++checked;
  }
  EXPECT_GT(checked, 100u);
  RecordProperty("worstPhaseOffsetNs", std::to_string(worstOffsetSeconds * 1e9));
}

// At a stop the converter's held-back frames are the last milliseconds
// before it: `finish` hands them out where the stream left off, so the
// output holds every input frame at the output rate (a fractional one
// included), and a second `finish` has nothing more.
TEST_F(SoxrTest, FinishGivesBackWhatTheConverterHolds) {
  const struct {
    double inRate;
    double outRate;
  } cases[] = {{48000, 47999.9}, {44100, 48000}, {48000, 44100.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
    auto resampler = Resampler::create(fmt(CommonFormat::float32, c.inRate, 1), c.outRate, 1);
    ASSERT_NE(resampler, nullptr);
    auto buffer = AudioPCMBuffer::make(fmt(CommonFormat::float32, c.inRate, 1), 480);
    buffer->setFrameLength(480);
    std::fill_n(buffer->floatChannelData()[0], 480, 0.25f);
    const std::uint32_t buffers = 200;
    double produced = 0;
    std::int64_t streamEndNs = 0;
    for (std::uint32_t i = 0; i < buffers; ++i) {
      const std::int64_t position = std::llround(i * 480 * 1e9 / c.inRate);
      for (const auto& chunk : resampler->convert(*buffer, position)) {
        produced += static_cast<double>(chunk.samples.size());
        streamEndNs = chunk.positionNs + std::llround(chunk.samples.size() * 1e9 / c.outRate);
      }
    }
    const double wanted = buffers * 480 * c.outRate / c.inRate;
    ASSERT_LT(produced, wanted - 1) << "the converter held nothing back";

    const std::optional<Resampler::Chunk> tail = resampler->finish();
    ASSERT_TRUE(tail.has_value());
    EXPECT_NEAR(static_cast<double>(tail->positionNs), static_cast<double>(streamEndNs),
                1e9 / c.outRate);
    produced += static_cast<double>(tail->samples.size());
    EXPECT_NEAR(produced, wanted, 1.0);
    EXPECT_FALSE(resampler->finish().has_value());
  }
}

TEST_F(SoxrTest, PipelineIntoTrackWriterKeepsAGapFreeTimeline) {
  // 44.1 kHz stereo in 512-frame buffers to the 48 kHz system track, with a
  // 100 ms hiccup after one second: frames every 10 ms with no silence
  // before the hiccup, 100 ms of flagged silence across it, one gap line.
  pipeline_test::CapturedFd frames;
  pipeline_test::CapturedFd lines;
  auto sink = std::make_shared<FrameSink>(frames.fd());
  auto diag = std::make_shared<DiagnosticChannel>(lines.fd());
  TrackWriter writer(Track::system, 48000, 480, sink, diag);
  const auto from = fmt(CommonFormat::float32, 44100, 2, false);
  auto resampler = Resampler::create(from, 48000, 2);
  auto buffer = AudioPCMBuffer::make(from, 441);
  buffer->setFrameLength(441);
  for (std::uint32_t i = 0; i < 441; ++i) {
    buffer->floatChannelData()[0][i] = static_cast<float>(sine(i / 44100.0));
    buffer->floatChannelData()[1][i] = static_cast<float>(sine(i / 44100.0));
  }
  for (int i = 0; i < 200; ++i) {
    const std::int64_t position = i * 10 * kMs + (i >= 100 ? 100 * kMs : 0);
    for (const auto& chunk : resampler->convert(*buffer, position)) {
      writer.append(chunk.samples, chunk.positionNs);
    }
  }
  writer.flushPartialWithSilence();
  const auto decoded = pipeline_test::decodeFrames(frames.text());
  ASSERT_GT(decoded.size(), 200u);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i].ptsNs, i * 10 * kMs) << i;
    const bool inHiccup = i >= 100 && i < 110;
    if (i + 1 < decoded.size()) {
      EXPECT_EQ(decoded[i].flags, inHiccup ? 1 : 0) << i;
    }
  }
  EXPECT_EQ(pipeline_test::diagnosticLines(lines.text()),
            std::vector<std::string>{"system: дыра 100 мс заполнена тишиной"});
}

TEST(BufferCopies, DeepCopy) {
  struct Case {
    const char* name;
    AudioFormat format;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {"interleaved float stereo", fmt(CommonFormat::float32, 48000, 2), 100},
      {"non-interleaved float, four channels", fmt(CommonFormat::float32, 48000, 4, false), 100},
      {"int16 mono", fmt(CommonFormat::int16, 16000, 1), 7},
      {"zero length", fmt(CommonFormat::float32, 48000, 2), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = AudioPCMBuffer::make(c.format, 256);
    source->setFrameLength(c.frames);
    auto& list = source->mutableAudioBufferList();
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
      auto* bytes = static_cast<unsigned char*>(list.buffers()[b].mData);
      for (std::uint32_t i = 0; i < list.buffers()[b].mDataByteSize; ++i)
        bytes[i] = (i * 7 + b) & 0xFF;
    }
    auto copy = deepCopy(*source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->format(), c.format);
    EXPECT_EQ(copy->frameCapacity(), std::max(c.frames, 1u));
    EXPECT_EQ(copy->frameLength(), c.frames);
    const auto& copied = copy->audioBufferList();
    ASSERT_EQ(copied.mNumberBuffers, list.mNumberBuffers);
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
      ASSERT_EQ(copied.buffers()[b].mDataByteSize, list.buffers()[b].mDataByteSize);
      EXPECT_NE(copied.buffers()[b].mData, list.buffers()[b].mData);
      EXPECT_EQ(std::memcmp(copied.buffers()[b].mData, list.buffers()[b].mData,
                            list.buffers()[b].mDataByteSize),
                0);
    }
  }
}

TEST(BufferCopies, DeepCopyNeverWritesPastItsBlocks) {
  // The source's list claims its whole capacity while its frame length is
  // smaller; the copy (sized by the frame length) takes what fits.
  auto source = AudioPCMBuffer::make(fmt(CommonFormat::float32, 48000, 2, false), 1024);
  source->setFrameLength(10);
  auto& list = source->mutableAudioBufferList();
  for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) list.buffers()[b].mDataByteSize = 4096;
  auto copy = deepCopy(*source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->audioBufferList().buffers()[0].mDataByteSize, 40u);
}

TEST(BufferCopies, MonoFromChannel0) {
  const auto mono = fmt(CommonFormat::float32, 48000, 1, false);
  struct Case {
    const char* name;
    AudioFormat from;
  };
  const Case cases[] = {
      {"non-interleaved stereo (voice processing)", fmt(CommonFormat::float32, 48000, 2, false)},
      {"interleaved stereo", fmt(CommonFormat::float32, 48000, 2)},
      {"mono", fmt(CommonFormat::float32, 48000, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = AudioPCMBuffer::make(c.from, 64);
    source->setFrameLength(64);
    for (std::uint32_t ch = 0; ch < c.from.channelCount; ++ch) {
      for (std::uint32_t f = 0; f < 64; ++f) {
        const std::uint32_t block = c.from.interleaved ? 0 : ch;
        const std::size_t index = c.from.interleaved ? f * c.from.channelCount + ch : f;
        source->floatChannelData()[block][index] = static_cast<float>(ch * 1000 + f);
      }
    }
    auto first = monoFromChannel0(*source, mono);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->format(), mono);
    ASSERT_EQ(first->frameLength(), 64u);
    for (std::uint32_t f = 0; f < 64; ++f)
      EXPECT_EQ(first->floatChannelData()[0][f], static_cast<float>(f));
  }
  // An integer buffer has no float channels: copied whole, format kept.
  auto ints = AudioPCMBuffer::make(fmt(CommonFormat::int16, 48000, 2), 8);
  ints->setFrameLength(8);
  auto whole = monoFromChannel0(*ints, mono);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->format(), ints->format());
  // A zero-length buffer gives a one-frame buffer of length 0.
  auto empty = AudioPCMBuffer::make(fmt(CommonFormat::float32, 48000, 2, false), 8);
  auto none = monoFromChannel0(*empty, mono);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->frameCapacity(), 1u);
  EXPECT_EQ(none->frameLength(), 0u);
}

}  // namespace
