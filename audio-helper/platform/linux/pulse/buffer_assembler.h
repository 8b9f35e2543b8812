// Turns the server's chunks (interleaved, of whatever length one read of the
// stream hands over) into buffers
// of a fixed frame count in the format a tap asked for (float32, interleaved
// or one block per channel), each with the host time of its first frame:
// the servo's stamp of the chunk it starts in, plus the frames before it at
// the estimated rate. When the stream's time line restarts, the buffer being
// filled goes out short rather than being dropped.
//
// Threading: a value owned by one queue; no locking. `add` and `flush`
// bind it to the queue (or thread) of the first such call and check every
// later one runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "audio-helper/platform/audio_engine.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/linux/pulse/clock_servo.h"

namespace platform::linux_os::pulse {

class BufferAssembler {
 public:
  using Emit = std::function<void(const AudioPCMBuffer& buffer, const AudioTime& when)>;

  // `format` must be float32 with the channel count of the chunks.
  BufferAssembler(AudioFormat format, std::uint32_t framesPerBuffer);

  // Adds one chunk whose first frame the servo placed at `stamp`; emits
  // every buffer it completes.
  void add(const float* interleaved, std::uint32_t frames, const ClockServo::Stamp& stamp,
           const Emit& emit);
  // Emits a partly filled buffer as it stands (before a restart of the
  // servo's line: its audio is real and belongs before the jump).
  void flush(const Emit& emit);

 private:
  AudioFormat format_;
  std::uint32_t framesPerBuffer_;
  AudioPCMBufferPtr buffer_;
  std::uint32_t filled_ = 0;
  AudioTime firstFrame_;
  dispatch::SequenceChecker sequence_;
};

}  // namespace platform::linux_os::pulse
