// The plain records in which Core Audio describes a linear PCM stream and
// hands over its sample memory: the stream description (40 bytes, as read
// from a device or a process tap) and the buffer list of an I/O callback.
// The flag bits and the format code are those of the platform's stream
// descriptions; only the ones the helper looks at are named.
//
// Threading: plain values; no shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// A four-character code as the platform packs it: the first character in the
// most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Linear PCM, the only stream format the helper reads.
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");

// Bits of `mFormatFlags` for linear PCM.
inline constexpr std::uint32_t kLinearPCMFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kLinearPCMFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kLinearPCMFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kLinearPCMFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kLinearPCMFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  // For a non-interleaved format: the bytes of one channel's sample, since
  // each buffer of the list holds one channel.
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One block of sample memory: interleaved frames of `mNumberChannels`
// channels, or one channel of a non-interleaved format.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// The buffers of one delivery: one for an interleaved format, one per channel
// for a non-interleaved one. The list does not own the memory it points to.
struct AudioBufferList {
  std::vector<AudioBuffer> mBuffers;
  std::uint32_t mNumberBuffers() const { return static_cast<std::uint32_t>(mBuffers.size()); }
};

}  // namespace platform
