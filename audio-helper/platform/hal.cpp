/*
 * Helpers over the HAL types and the process-wide HAL slot: `describeStatus` shows a status
 * through `fourCharText`, the tap description takes its UUID from `newUUIDString`,
 * `OwnedAudioBufferList` builds a variable-length buffer list in raw storage, and
 * `readStringProperty` reads through whatever `hal()` returns.
 */
#include "audio-helper/platform/hal.h"

#include <uuid/uuid.h>

#include <new>
#include <utility>

#include "audio-helper/platform/installed.h"
#include "audio-helper/platform/text.h"

namespace platform {

std::string fourCharText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    // Byte i comes from bits 31-24 down to bits 7-0, most significant first. A byte outside
    // printable ASCII shows as '.', so 0x00616263 gives ".abc".
    auto byte = static_cast<unsigned char>((code >> (8 * (3 - i))) & 0xff);
    text[std::size_t(i)] = (byte >= 0x20 && byte <= 0x7e) ? char(byte) : '.';
  }
  return text;
}

std::string describeStatus(OSStatus status) {
  if (status == kAudioHardwareNoError) return "noErr";
  const auto bits = static_cast<std::uint32_t>(status);
  bool printable = true;
  // The characters are shown only when all four bytes are printable. For example, -1 has 0xFF
  // bytes and prints as "-1" alone.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>(bits >> shift);
    // Printable ASCII reads the same in Mac OS Roman and in UTF-8.
    printable = printable && byte >= 0x20 && byte <= 0x7E;
  }
  std::string text = std::to_string(status);
  if (printable) text += " ('" + fourCharText(bits) + "')";
  return text;
}

AudioStreamBasicDescription floatPCMFormat(double rate, std::uint32_t channels, bool interleaved) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
  // Interleaved, one buffer carries every channel, so 2 channels give 8 bytes per frame.
  // Non-interleaved, each buffer carries one 4-byte sample per frame.
  std::uint32_t frameBytes = interleaved ? 4 * channels : 4;
  format.mBytesPerPacket = frameBytes;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = frameBytes;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

OwnedAudioBufferList::OwnedAudioBufferList(std::uint32_t count)
    : storage_(new std::byte[audioBufferListSize(count < 1 ? 1 : count)]) {
  list_ = new (storage_.get()) AudioBufferList;
  // Buffer 0 was built along with the header, so only the extra buffers are constructed here.
  for (std::uint32_t i = 1; i < count; ++i) new (&list_->buffers()[i]) AudioBuffer;
  list_->mNumberBuffers = count;
}

CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(
    std::vector<AudioObjectID> processes) {
  CATapDescription description;
  description.processes = std::move(processes);
  description.exclusive = true;
  description.mixdown = true;
  description.mono = false;
  description.uuid = newUUIDString();
  return description;
}

std::string newUUIDString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text);
}

AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction fn) {
  return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(fn));
}

Hal& hal() { return Installed<Hal>::get("Hal"); }

void installHal(std::shared_ptr<Hal> implementation) {
  Installed<Hal>::install(std::move(implementation));
}

std::optional<std::string> readStringProperty(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address) {
  StringRef value;  // preset to the null reference
  std::uint32_t size = kStringRefSize;
  // A failed read returns nothing and never uses what the call may have left in `value`.
  if (hal().getPropertyData(object, address, size, value) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  return toValidUtf8(value);
}

}  // namespace platform
