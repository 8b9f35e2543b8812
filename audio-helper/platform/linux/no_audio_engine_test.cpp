/*
 * Checks the engine used when no sound server answered, and the capture authorization that grants
 * access. The engine reports a usable mono format and accepts a tap, yet fails every start with
 * the named error and never calls the tap. The authorization reports authorized and answers a
 * request once, with yes.
 */
#include "audio-helper/platform/linux/no_audio_engine.h"

#include <gtest/gtest.h>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/linux/granted_capture_authorization.h"

namespace {

using namespace platform;

TEST(NoAudioEngine, EveryStartFailsWithAnErrorThatSaysWhy) {
  linux_os::NoAudioEngineFactory factory;
  AudioEnginePtr engine = factory.makeEngine();
  AudioInputNode& node = engine->inputNode();
  const AudioFormat format = node.outputFormatForBus(0);
  EXPECT_GT(format.sampleRate, 0);
  EXPECT_EQ(format.channelCount, 1u);

  PlatformError error;
  EXPECT_FALSE(node.setVoiceProcessingEnabled(true, error));
  // Counts tap callbacks; it must still be zero at the end because no buffer is ever delivered.
  int buffers = 0;
  node.installTapOnBus(0, 4096, format,
                       [&](const AudioPCMBuffer&, const AudioTime&) { ++buffers; });
  engine->prepare();
  // Both calls write the same error, so it is cleared here; the checks below then test only what
  // the start wrote.
  error = {};
  EXPECT_FALSE(engine->startAndReturnError(error));
  EXPECT_EQ(error.localizedDescription,
            "no sound server answered (PulseAudio, or PipeWire's pulse server)");
  EXPECT_EQ(error.domain, "app.ostrel.audio-helper.linux");
  node.removeTapOnBus(0);
  engine->stop();
  EXPECT_EQ(buffers, 0);
}

TEST(GrantedCaptureAuthorization, IsAuthorisedAndAnswersARequestYesOffTheCallersStack) {
  dispatch::VirtualTime vt;
  linux_os::GrantedCaptureAuthorization authorization;
  EXPECT_EQ(authorization.authorizationStatusForAudio(), AuthorizationStatus::authorized);
  int answers = 0;
  bool granted = false;
  authorization.requestAccessForAudio([&](bool yes) {
    granted = yes;
    ++answers;
  });
  // The answer goes through the dispatch queue, so it is checked only after virtual time has run
  // every pending job.
  vt.runUntilIdle();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(granted);
}

}  // namespace
