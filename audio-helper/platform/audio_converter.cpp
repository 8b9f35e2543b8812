/*
 * Gives access to the installed AudioConverterFactory, and installs it. Each conversion user makes
 * its own converter through audioConverterFactory().
 */
#include "audio-helper/platform/audio_converter.h"

#include "audio-helper/platform/installed.h"

namespace platform {

AudioConverterFactory& audioConverterFactory() {
  return Installed<AudioConverterFactory>::get("AudioConverterFactory");
}

void installAudioConverterFactory(std::shared_ptr<AudioConverterFactory> factory) {
  Installed<AudioConverterFactory>::install(std::move(factory));
}

}  // namespace platform
