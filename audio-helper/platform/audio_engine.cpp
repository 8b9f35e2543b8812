/*
 * Gives access to the installed AudioEngineFactory: installAudioEngineFactory sets it, and
 * audioEngineFactory() returns it to code that makes engines.
 */
#include "audio-helper/platform/audio_engine.h"

#include <utility>

#include "audio-helper/platform/installed.h"

namespace platform {

AudioEngineFactory& audioEngineFactory() {
  return Installed<AudioEngineFactory>::get("AudioEngineFactory");
}

void installAudioEngineFactory(std::shared_ptr<AudioEngineFactory> factory) {
  Installed<AudioEngineFactory>::install(std::move(factory));
}

}  // namespace platform
