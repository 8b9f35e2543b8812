#include "audio-helper/tools/inspect/wav_file.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace inspect {

namespace {

// The header's bytes, and the most data its 32-bit RIFF size can count.
constexpr std::uint64_t kHeaderBytes = 58;
constexpr std::uint64_t kMostDataBytes = 0xFFFFFFFFu - kHeaderBytes;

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
  const std::uint64_t data = std::min(dataBytes_, kMostDataBytes);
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

bool WavFile::fits(std::uint64_t frames) const {
  const std::uint64_t frameBytes = 4u * channels_;
  return frames <= (kMostDataBytes - dataBytes_) / frameBytes;
}

void WavFile::writeSilence(std::uint64_t frames) {
  if (file_ == nullptr || frames == 0) return;
  const std::uint64_t bytes = frames * 4u * channels_;
  if (std::fseek(file_, static_cast<long>(bytes), SEEK_CUR) != 0) failed_ = true;
  dataBytes_ += bytes;
}

bool WavFile::close() {
  if (file_ != nullptr) {
    header();
    // Silence at the end is a hole that only the file's length makes.
    if (std::fflush(file_) != 0 ||
        ::ftruncate(::fileno(file_), static_cast<off_t>(kHeaderBytes + dataBytes_)) != 0) {
      failed_ = true;
    }
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
  }
  return !failed_;
}

}  // namespace inspect
