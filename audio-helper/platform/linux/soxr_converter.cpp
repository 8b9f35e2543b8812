/*
 * Converts PCM buffers of any supported sample type and layout into interleaved float32, mapping
 * channels first and then resampling through soxr when the rates differ. convert pulls input
 * through the caller's callback, maps each buffer into the output, into `mapped_` or straight into
 * soxr, and puts whatever does not fit the caller's buffer into `held_`, a window from heldBegin_
 * to heldEnd_ counted in samples that is handed out first on the next call. Once the input reports
 * its end, soxr is drained once and the rest follows before endOfStream. reset clears soxr and
 * this state so the converter can start over.
 */
#include "audio-helper/platform/linux/soxr_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::linux_os {

namespace {

// A null error pointer means the caller wants no text.
void setError(std::string* error, const char* text) {
  if (error) *error = text;
}

// Packed float32 with the given channel count: the samples lie in one block
// as the output has them. A single channel lies so whether the format calls
// itself interleaved or not.
bool isPackedFloat(const AudioFormat& format, std::uint32_t channels) {
  return format.commonFormat == CommonFormat::float32 && format.channelCount == channels &&
         (format.interleaved || channels == 1);
}

// Reads sample `f` of input channel `c` as float from the blocks of a buffer
// list in the given format.
template <class T>
struct Reader {
  const T* const* blocks;
  std::uint32_t stride;
  bool interleaved;
  float scale;
  // Interleaved input reads block 0 from offset c with a stride of the channel count; planar input
  // reads block c with stride 1. For stereo, sample 5 of channel 1 is blocks[0][11] interleaved,
  // blocks[1][5] planar.
  float operator()(std::uint32_t c, std::size_t f) const {
    const T* block = interleaved ? blocks[0] + c : blocks[c];
    return static_cast<float>(block[f * stride]) * scale;
  }
};

template <class T>
void mapFrames(const Reader<T>& read, std::uint32_t inChannels, std::uint32_t outChannels,
               bool downmix, std::size_t frames, float* out) {
  // Output is always interleaved, frames times outChannels samples.
  if (inChannels == outChannels) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < outChannels; ++c) out[f * outChannels + c] = read(c, f);
    }
  } else if (inChannels > outChannels && downmix) {
    // Output channel j is the mean of the input channels j, j + out, j + 2 out, ...
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t j = 0; j < outChannels; ++j) {
        float sum = 0;
        std::uint32_t n = 0;
        // For 6 inputs and 2 outputs, output 0 is the mean of inputs 0, 2 and 4 and output 1 of 1,
        // 3 and 5, with n = 3.
        for (std::uint32_t c = j; c < inChannels; c += outChannels, ++n) sum += read(c, f);
        out[f * outChannels + j] = sum / static_cast<float>(n);
      }
    }
  } else {
    // Fewer input channels repeat across the output (mono feeds every
    // channel); extra input channels without downmix are dropped.
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t j = 0; j < outChannels; ++j) {
        // With 1 input and 2 outputs both read input 0; with 6 inputs and 2 outputs without
        // downmix, only inputs 0 and 1 are read.
        out[f * outChannels + j] = read(j % inChannels, f);
      }
    }
  }
}

}  // namespace

// Rejects output other than interleaved float32 with channels, input whose sample type has no size
// or no channels, and rates that are not finite and positive; null means no converter.
std::unique_ptr<SoxrAudioConverter> SoxrAudioConverter::make(const AudioFormat& from,
                                                             const AudioFormat& to) {
  if (to.commonFormat != CommonFormat::float32 || !to.interleaved || to.channelCount == 0) {
    return nullptr;
  }
  if (bytesPerSample(from.commonFormat) == 0 || from.channelCount == 0) return nullptr;
  for (double rate : {from.sampleRate, to.sampleRate}) {
    if (!std::isfinite(rate) || rate <= 0) return nullptr;
  }
  soxr* resampler = nullptr;
  // Equal rates need no soxr: channel mapping alone gives the output.
  if (from.sampleRate != to.sampleRate) {
    // soxr works on the mapped samples, so it gets the output channel count and interleaved
    // float32 both ways.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // soxr runs on one thread.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    resampler =
        soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &err, &io, &quality, &runtime);
    if (err || !resampler) {
      // soxr may return an object even with an error; it is freed before failing.
      if (resampler) soxr_delete(resampler);
      return nullptr;
    }
  }
  return std::unique_ptr<SoxrAudioConverter>(new SoxrAudioConverter(from, to, resampler));
}

SoxrAudioConverter::SoxrAudioConverter(const AudioFormat& from, const AudioFormat& to,
                                       soxr* resampler)
    : from_(from), to_(to), ratio_(to.sampleRate / from.sampleRate), soxr_(resampler) {}

SoxrAudioConverter::~SoxrAudioConverter() {
  if (soxr_) soxr_delete(soxr_);
}

void SoxrAudioConverter::reset() {
  // soxr must be cleared before it takes input again after a drain.
  if (soxr_) soxr_clear(soxr_);
  // Clearing ended_ and drained_ lets convert pull input again and drain again at the next end.
  ended_ = false;
  drained_ = false;
  heldBegin_ = heldEnd_ = 0;
}

double SoxrAudioConverter::delayFrames() const {
  // Frames already taken in but not yet given out: those inside soxr plus those held.
  return (soxr_ ? soxr_delay(soxr_) : 0.0) + static_cast<double>(heldFrames());
}

float* SoxrAudioConverter::reserveHeld(std::size_t frames) {
  // An emptied window rewinds to the start, and unread samples move to the front before appending,
  // so held_ grows only by what is really held.
  if (heldBegin_ == heldEnd_) {
    heldBegin_ = heldEnd_ = 0;
  } else if (heldBegin_ > 0) {
    std::memmove(held_.data(), held_.data() + heldBegin_, (heldEnd_ - heldBegin_) * sizeof(float));
    heldEnd_ -= heldBegin_;
    heldBegin_ = 0;
  }
  const std::size_t need = heldEnd_ + frames * to_.channelCount;
  if (held_.size() < need) held_.resize(need);
  // The pointer lasts only until the next reserveHeld, since resize may move the storage.
  return held_.data() + heldEnd_;
}

const float* SoxrAudioConverter::inPlace(const AudioPCMBuffer& buffer) const {
  // Only input already in the output's layout can go to soxr uncopied; null sends the caller
  // through mapChannels.
  if (!isPackedFloat(from_, to_.channelCount)) return nullptr;
  const AudioBufferList& list = buffer.audioBufferList();
  if (list.mNumberBuffers < 1) return nullptr;
  return static_cast<const float*>(list.buffers()[0].mData);
}

bool SoxrAudioConverter::mapChannels(const AudioPCMBuffer& buffer, float* out) const {
  const AudioBufferList& list = buffer.audioBufferList();
  const std::uint32_t blocks = from_.bufferCount();
  // A list with fewer blocks than the format needs fails before any sample is written.
  if (list.mNumberBuffers < blocks) return false;
  // The channel pointers, straight from the list so that every sample type
  // (float64 included) reads the same way.
  const void* pointers[64];
  std::vector<const void*> many;
  const void** data = pointers;
  // More than 64 blocks use the heap instead of the stack array.
  if (blocks > 64) {
    many.resize(blocks);
    data = many.data();
  }
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // A block without memory fails before any output is written.
    if (!list.buffers()[b].mData) return false;
    data[b] = list.buffers()[b].mData;
  }
  const std::size_t frames = buffer.frameLength();
  const std::uint32_t inCh = from_.channelCount;
  const std::uint32_t outCh = to_.channelCount;
  const std::uint32_t stride = from_.interleaved ? inCh : 1;
  const bool il = from_.interleaved;
  switch (from_.commonFormat) {
    case CommonFormat::float32:
      // Input already in the output layout is a plain copy.
      if (isPackedFloat(from_, outCh)) {
        std::memcpy(out, data[0], frames * outCh * sizeof(float));
      } else {
        mapFrames(Reader<float>{reinterpret_cast<const float* const*>(data), stride, il, 1.0f},
                  inCh, outCh, downmix_, frames, out);
      }
      return true;
    case CommonFormat::float64:
      // float64 is read at full width and narrowed to float, with no scaling.
      mapFrames(Reader<double>{reinterpret_cast<const double* const*>(data), stride, il, 1.0f},
                inCh, outCh, downmix_, frames, out);
      return true;
    case CommonFormat::int16:
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just below 1.
      mapFrames(Reader<std::int16_t>{reinterpret_cast<const std::int16_t* const*>(data), stride, il,
                                     1.0f / 32768.0f},
                inCh, outCh, downmix_, frames, out);
      return true;
    case CommonFormat::int32:
      mapFrames(Reader<std::int32_t>{reinterpret_cast<const std::int32_t* const*>(data), stride, il,
                                     1.0f / 2147483648.0f},
                inCh, outCh, downmix_, frames, out);
      return true;
    // An unsupported type returns false, which convert reports as missing sample memory.
    case CommonFormat::otherFormat:
      break;
  }
  return false;
}

// Feeds all `frames` to soxr, in passes while soxr takes part of them, writing into `direct` after
// directFrames or into `held_`.
bool SoxrAudioConverter::feed(const float* in, std::size_t frames, std::span<float> direct,
                              std::size_t& directFrames, std::string* error) {
  const std::uint32_t ch = to_.channelCount;
  while (frames > 0) {
    // soxr gives at most what it holds plus what the input makes.
    const auto room = static_cast<std::size_t>(
                          std::ceil(static_cast<double>(frames) * ratio_ + soxr_delay(soxr_))) +
                      1;
    // Straight into the caller's buffer when nothing is held before it and
    // the most soxr can give fits; otherwise into `held_`.
    const bool toDirect = heldFrames() == 0 && direct.size() / ch - directFrames >= room;
    float* out = toDirect ? direct.data() + directFrames * ch : reserveHeld(room);
    std::size_t used = 0;
    std::size_t made = 0;
    // soxr reports how many input frames it took and how many output frames it made.
    if (soxr_error_t err = soxr_process(soxr_, in, frames, &used, out, room, &made)) {
      setError(error, err);
      return false;
    }
    if (toDirect) {
      directFrames += made;
    } else {
      heldEnd_ += made * ch;
    }
    // A pass that neither takes nor makes anything would loop forever, so it fails.
    if (used == 0 && made == 0) {
      setError(error, "soxr took no input");
      return false;
    }
    in += used * ch;
    frames -= used;
  }
  return true;
}

bool SoxrAudioConverter::drain(std::string* error) {
  const std::uint32_t ch = to_.channelCount;
  for (;;) {
    // Everything drained goes into held_, in passes of room for soxr's delay plus 1024 frames,
    // until a pass makes nothing.
    const auto room = static_cast<std::size_t>(std::ceil(soxr_delay(soxr_))) + 1024;
    float* out = reserveHeld(room);
    std::size_t made = 0;
    if (soxr_error_t err = soxr_process(soxr_, nullptr, 0, nullptr, out, room, &made)) {
      setError(error, err);
      return false;
    }
    heldEnd_ += made * ch;
    if (made == 0) return true;
  }
}

AudioConverterOutputStatus SoxrAudioConverter::convert(AudioPCMBuffer& output, std::string* error,
                                                       const AudioConverterInputBlock& input) {
  // The output must match to_ exactly; on mismatch it is emptied and nothing is consumed.
  if (!(output.format() == to_)) {
    output.setFrameLength(0);
    setError(error, "output buffer is not in the converter's output format");
    return AudioConverterOutputStatus::error;
  }
  const std::uint32_t ch = to_.channelCount;
  const std::uint32_t capacity = output.frameCapacity();
  float* out = output.floatChannelData()[0];
  std::uint32_t written = 0;
  // Every return sets the output's frame length to what was written, errors included.
  auto finish = [&](AudioConverterOutputStatus status) {
    output.setFrameLength(written);
    return status;
  };
  auto noSampleMemory = [&] {
    setError(error, "input buffer has no sample memory");
    return finish(AudioConverterOutputStatus::error);
  };
  for (;;) {
    // Held frames go out before any new input is pulled.
    const std::size_t give = std::min<std::size_t>(heldFrames(), capacity - written);
    if (give > 0) {
      std::memcpy(out + std::size_t{written} * ch, held_.data() + heldBegin_,
                  give * ch * sizeof(float));
      heldBegin_ += give * ch;
      written += static_cast<std::uint32_t>(give);
    }
    // A full buffer returns haveData even when more stays held for the next call.
    if (written == capacity) return finish(AudioConverterOutputStatus::haveData);
    if (ended_) {
      // Drained at most once; without soxr there is nothing to drain.
      if (soxr_ && !drained_) {
        drained_ = true;
        if (!drain(error)) return finish(AudioConverterOutputStatus::error);
        // Loops back so the drained frames leave through the held path.
        continue;
      }
      return finish(AudioConverterOutputStatus::endOfStream);
    }
    auto status = AudioConverterInputStatus::noDataNow;
    const auto wanted =
        static_cast<std::uint32_t>(std::ceil(static_cast<double>(capacity - written) / ratio_));
    const AudioPCMBuffer* buffer = input(wanted, status);
    switch (status) {
      case AudioConverterInputStatus::haveData: {
        if (!buffer || !(buffer->format() == from_)) {
          setError(error, "input buffer is not in the converter's input format");
          return finish(AudioConverterOutputStatus::error);
        }
        const std::size_t frames = buffer->frameLength();
        // An empty buffer is skipped and input is asked again.
        if (frames == 0) continue;
        const std::size_t room = capacity - written;
        float* const free = out + std::size_t{written} * ch;
        if (!soxr_) {
          // Equal rates: the mapped samples are the output, mapped straight
          // into the caller's buffer when they fit there.
          const bool direct = heldFrames() == 0 && frames <= room;
          if (!mapChannels(*buffer, direct ? free : reserveHeld(frames))) return noSampleMemory();
          if (direct) {
            written += static_cast<std::uint32_t>(frames);
          } else {
            heldEnd_ += frames * ch;
          }
          continue;
        }
        // Input already in the output's layout goes to soxr in place.
        const float* in = inPlace(*buffer);
        if (!in) {
          // mapped_ grows to the largest buffer seen and is reused.
          if (mapped_.size() < frames * ch) mapped_.resize(frames * ch);
          if (!mapChannels(*buffer, mapped_.data())) return noSampleMemory();
          in = mapped_.data();
        }
        std::size_t made = 0;
        // soxr writes into the free part of the output while its most possible output fits there.
        if (!feed(in, frames, std::span(free, room * ch), made, error)) {
          return finish(AudioConverterOutputStatus::error);
        }
        written += static_cast<std::uint32_t>(made);
        continue;
      }
      case AudioConverterInputStatus::noDataNow:
        // Returns what is written so far; held frames and the ended state wait for the next call.
        return finish(AudioConverterOutputStatus::inputRanDry);
      case AudioConverterInputStatus::endOfStream:
        // Loops so held frames and the drain finish the stream.
        ended_ = true;
        continue;
    }
    // Reached only for a status outside the enum.
    setError(error, "unknown input status");
    return finish(AudioConverterOutputStatus::error);
  }
}

std::unique_ptr<AudioConverter> SoxrAudioConverterFactory::make(const AudioFormat& from,
                                                                const AudioFormat& to) {
  return SoxrAudioConverter::make(from, to);
}

void installSoxrAudioConverterFactory() {
  installAudioConverterFactory(std::make_shared<SoxrAudioConverterFactory>());
}

}  // namespace platform::linux_os
