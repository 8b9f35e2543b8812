/*
 * Turns a scenario's sound description into a Signal, a function from a frame index and a channel
 * to one float sample. makeSignal dispatches on "kind": a tone reads its frequency, amplitude and
 * beep times; noise hashes frame, channel and seed, so a scenario always yields the same samples;
 * a WAV file is read whole, once, into shared memory that the returned closure keeps alive and
 * loops over. Each bad value ends in a ScenarioError naming its key before any signal is returned.
 */
#include "audio-helper/tools/sim/scenario_audio.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace scenario {

namespace {

using platform::sim::Signal;

constexpr NumberRange kAmplitude{0, 1};
constexpr double kHighestToneHz = 100000;
// A WAV file is read whole; a longer one is refused.
constexpr std::uintmax_t kLargestWavBytes = 256u << 20;

Signal tone(const ScenarioNode& audio, double rate) {
  // Beeps: `onMs` of tone, then `offMs` of silence, repeated.
  const NumberRange times{0, kLongestMs};
  // Milliseconds become whole frames, truncated: onMs 400 at 44100 Hz gives 400 × 44100 / 1000 =
  // 17640 frames.
  const auto on = static_cast<std::uint64_t>(audio.number("onMs", 0, times) * rate / 1000);
  const auto off = static_cast<std::uint64_t>(audio.number("offMs", 0, times) * rate / 1000);
  // Defaults: 440 Hz at amplitude 0.3; hz must lie between 1 and kHighestToneHz.
  return platform::sim::tone(audio.number("hz", 440, {1, kHighestToneHz}), rate,
                             static_cast<float>(audio.number("amplitude", 0.3, kAmplitude)), on,
                             off);
}

// Deterministic white noise: a hash of the frame, channel and seed.
Signal noise(const ScenarioNode& audio) {
  const auto amplitude = static_cast<float>(audio.number("amplitude", 0.05, kAmplitude));
  const auto seed = static_cast<std::uint64_t>(audio.whole("seed", 1, 0, std::int64_t(1) << 53));
  // The closure holds only copied values and no state, so it may run on any thread and the same
  // frame and channel always give the same sample.
  return [=](std::uint64_t frame, std::uint32_t channel) {
    // Frame and channel combine as frame * 2 + channel before the scaled seed is mixed in; the
    // shifts and the multiply then spread every input bit over the word.
    std::uint64_t x = (frame * 2 + channel) ^ (seed * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    // The top 53 bits become a double in [0, 1), exactly, since a double carries 53 significant
    // bits; 2 * unit - 1 maps that to [-1, 1) before the amplitude scales it.
    const double unit = static_cast<double>(x >> 11) / static_cast<double>(1ull << 53);
    return amplitude * static_cast<float>(2 * unit - 1);
  };
}

// Little-endian read of `bytes` bytes at `at`: the bytes 0x10 0x27 give 0x2710, 10000. Callers
// keep at + bytes within b.
std::uint32_t le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The samples of a 16-bit PCM or 32-bit float WAV file, as floats per
// channel, and its channel count.
struct WavData {
  std::vector<float> samples;
  std::uint32_t channels = 1;
};

void readWavData(const std::vector<unsigned char>& b, std::size_t at, std::uint32_t size,
                 std::uint32_t format, std::uint32_t bits, WavData& wav) {
  // Float data is copied byte for byte; the 1 to 3 trailing bytes of a size that is not a multiple
  // of 4 are dropped.
  if (format == 3 && bits == 32) {
    wav.samples.resize(size / 4);
    std::memcpy(wav.samples.data(), b.data() + at, wav.samples.size() * 4);
  } else if (format == 1 && bits == 16) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1; an odd last byte is
      // ignored.
      wav.samples.push_back(static_cast<std::int16_t>(le(b, at + i, 2)) / 32768.0f);
    }
  } else {
    // Also reached when the "data" chunk comes before "fmt ", since format and bits are still 0
    // then.
    throw ScenarioError("WAV files must be 16-bit PCM or 32-bit float");
  }
}

std::shared_ptr<const WavData> loadWav(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw ScenarioError("the WAV file " + path + " is not a readable file");
  }
  if (std::filesystem::file_size(path, error) > kLargestWavBytes) {
    throw ScenarioError("the WAV file " + path + " is larger than 256 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError("cannot read the WAV file " + path);
  const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    throw ScenarioError(path + " is not a WAV file");
  }
  auto wav = std::make_shared<WavData>();
  std::uint32_t format = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    // The declared size is clamped to the bytes left, so a truncated last chunk is read as far as
    // it goes and the walk still ends.
    const std::uint32_t size = std::min<std::uint32_t>(le(b, at + 4, 4), b.size() - at - 8);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format = le(b, at + 8, 2);
      // A channel count of 0 becomes 1, so the later divisions and modulos by channels never see
      // zero.
      wav->channels = std::max<std::uint32_t>(1, le(b, at + 10, 2));
      bits = le(b, at + 22, 2);
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      readWavData(b, at + 8, size, format, bits, *wav);
    }
    // Chunks are padded to an even length: a chunk of size 5 puts the next one 8 + 5 + 1 = 14
    // bytes later.
    at += 8 + size + (size & 1);
  }
  // At least one whole frame is required, which keeps `frames` above zero for the modulo in
  // wavFile.
  if (wav->samples.size() < wav->channels) throw ScenarioError(path + " holds no samples");
  return wav;
}

// Plays the file in a loop at its own sample positions (the file's rate is
// not converted: record it at the device's rate). Channels beyond the
// file's repeat its last one.
Signal wavFile(const ScenarioNode& audio, const std::string& baseDir) {
  std::string path = audio.requiredText("path");
  if (path.front() != '/') path = baseDir + "/" + path;
  std::shared_ptr<const WavData> wav;
  try {
    wav = loadWav(path);
  } catch (const ScenarioError& e) {
    // The loader's message is raised again through fail so that it names the "path" key.
    audio.fail("path", e.what());
  }
  const std::uint64_t frames = wav->samples.size() / wav->channels;
  return [wav, frames](std::uint64_t frame, std::uint32_t channel) {
    const std::uint32_t c = std::min(channel, wav->channels - 1);
    // frame % frames loops the file: with 1000 frames, frame 2500 reads frame 500.
    return wav->samples[(frame % frames) * wav->channels + c];
  };
}

}  // namespace

// fail throws, so no path reaches the end of the function without a Signal.
Signal makeSignal(const ScenarioNode& audio, double rate, const std::string& baseDir) {
  if (!audio.json().is_object()) audio.fail(nullptr, "a sound is an object with a \"kind\"");
  const std::string kind = audio.text("kind", "");
  if (kind == "tone") return tone(audio, rate);
  if (kind == "noise") return noise(audio);
  if (kind == "silence") return [](std::uint64_t, std::uint32_t) { return 0.0f; };
  if (kind == "wav") return wavFile(audio, baseDir);
  audio.fail("kind", "\"" + kind + "\" is no sound kind (tone, noise, silence, wav)");
}

}  // namespace scenario
