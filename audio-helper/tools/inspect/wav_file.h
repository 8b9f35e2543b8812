// A float32 WAV file written as samples arrive; the sizes in its header are
// filled in when it is closed. Silence is left as a hole in the file (the
// filesystem reads it as zeros and stores nothing), and the file never
// grows beyond what its 32-bit sizes can say.
//
// Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace inspect {

class WavFile {
 public:
  // Opens `path` for writing; `ok()` says whether that worked.
  WavFile(const std::string& path, std::uint32_t rate, std::uint16_t channels);
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }
  // Whether `frames` more sample frames still fit the file.
  bool fits(std::uint64_t frames) const;
  void write(std::span<const float> samples);  // interleaved; must fit
  void writeSilence(std::uint64_t frames);     // must fit
  // Fills in the sizes and closes; true when every write succeeded.
  bool close();

 private:
  void header();

  std::FILE* file_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t dataBytes_ = 0;
  bool failed_ = false;
};

}  // namespace inspect
