#include "audio-helper/tools/inspect/wav_file.h"

#include <algorithm>
#include <vector>

namespace inspect {

namespace {

void put(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

WavFile::WavFile(const std::string& path, std::uint32_t rate, std::uint16_t channels)
    : file_(std::fopen(path.c_str(), "wb")), rate_(rate), channels_(channels) {
  if (file_ != nullptr) header();
}

WavFile::~WavFile() { close(); }

// RIFF header, an IEEE-float "fmt " chunk, the "fact" chunk that non-PCM
// formats carry, and the "data" chunk header; sizes are those written so far.
void WavFile::header() {
  const std::uint64_t data = std::min<std::uint64_t>(dataBytes_, 0xFFFFFFFFu - 58);
  const std::uint32_t frameBytes = 4u * channels_;
  std::vector<unsigned char> h;
  put(h, "RIFF");
  put(h, 50 + data, 4);
  put(h, "WAVE");
  put(h, "fmt ");
  put(h, 18, 4);
  put(h, 3, 2);  // IEEE float
  put(h, channels_, 2);
  put(h, rate_, 4);
  put(h, std::uint64_t{rate_} * frameBytes, 4);
  put(h, frameBytes, 2);
  put(h, 32, 2);
  put(h, 0, 2);
  put(h, "fact");
  put(h, 4, 4);
  put(h, data / frameBytes, 4);
  put(h, "data");
  put(h, data, 4);
  if (std::fseek(file_, 0, SEEK_SET) != 0 ||
      std::fwrite(h.data(), 1, h.size(), file_) != h.size()) {
    failed_ = true;
  }
}

void WavFile::write(std::span<const float> samples) {
  if (file_ == nullptr || samples.empty()) return;
  if (std::fwrite(samples.data(), sizeof(float), samples.size(), file_) != samples.size()) {
    failed_ = true;
  }
  dataBytes_ += samples.size() * sizeof(float);
}

void WavFile::writeSilence(std::uint64_t frames) {
  const std::vector<float> zeros(4096u * channels_, 0.0f);
  while (frames > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(frames, 4096);
    write(std::span<const float>(zeros.data(), n * channels_));
    frames -= n;
  }
}

bool WavFile::close() {
  if (file_ != nullptr) {
    header();
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
  }
  return !failed_;
}

}  // namespace inspect
