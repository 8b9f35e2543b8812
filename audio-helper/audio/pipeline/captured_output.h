// Test support: decoders for what the frame sink and the diagnostic channel
// write on a captured descriptor.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio-helper/output/test_capture.h"

namespace pipeline_test {

using testing_support::CapturedFd;

// One record decoded from a frame stream. `samples` holds one value per frame when `track` is 0
// and two interleaved values per frame for any other track, so its size is `nframes` times that
// channel count.
struct DecodedFrame {
  std::uint8_t track = 0;
  std::uint8_t flags = 0;
  std::uint64_t ptsNs = 0;
  std::uint32_t nframes = 0;
  std::vector<float> samples;
};

// Decodes a frame stream; a malformed stream fails the test.
inline std::vector<DecodedFrame> decodeFrames(const std::string& bytes) {
  std::vector<DecodedFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Each record starts with a 20-byte header: four magic bytes, the track at byte 4, the flags
    // at byte 5, two bytes that must be zero, the timestamp at bytes 8 to 15 and the frame count
    // at bytes 16 to 19. The last two are copied in host byte order.
    if (bytes.size() - at < 20) {
      ADD_FAILURE() << "truncated header at byte " << at;
      break;
    }
    const char* h = bytes.data() + at;
    // A wrong magic or a non-zero padding byte fails the test, but decoding goes on with the next
    // record.
    EXPECT_EQ(std::string(h, 4), "OAF1");
    EXPECT_EQ(h[6], 0);
    EXPECT_EQ(h[7], 0);
    DecodedFrame f;
    f.track = static_cast<std::uint8_t>(h[4]);
    f.flags = static_cast<std::uint8_t>(h[5]);
    std::memcpy(&f.ptsNs, h + 8, 8);
    std::memcpy(&f.nframes, h + 16, 4);
    const std::size_t channels = f.track == 0 ? 1 : 2;
    // For example, track 1 with 480 frames gives 480 x 2 x 4 = 3840 payload bytes.
    const std::size_t payload = f.nframes * channels * sizeof(float);
    at += 20;
    if (bytes.size() - at < payload) {
      ADD_FAILURE() << "truncated payload at byte " << at;
      break;
    }
    f.samples.resize(f.nframes * channels);
    std::memcpy(f.samples.data(), bytes.data() + at, payload);
    at += payload;
    frames.push_back(std::move(f));
  }
  return frames;
}

using testing_support::diagnosticLines;

}  // namespace pipeline_test
