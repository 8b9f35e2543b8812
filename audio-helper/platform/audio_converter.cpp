#include "audio-helper/platform/audio_converter.h"

#include <mutex>

namespace platform {

namespace {

class NoConverters final : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> make(const AudioFormat&, const AudioFormat&) override {
    return nullptr;
  }
};

std::mutex& factoryLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<AudioConverterFactory>& factorySlot() {
  static std::shared_ptr<AudioConverterFactory> slot = std::make_shared<NoConverters>();
  return slot;
}

}  // namespace

AudioConverterFactory& audioConverterFactory() {
  std::lock_guard<std::mutex> guard(factoryLock());
  return *factorySlot();
}

void installAudioConverterFactory(std::shared_ptr<AudioConverterFactory> factory) {
  std::lock_guard<std::mutex> guard(factoryLock());
  factorySlot() = factory ? std::move(factory) : std::make_shared<NoConverters>();
}

}  // namespace platform
