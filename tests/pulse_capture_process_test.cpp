// The built helper's `capture` and `probe-system-audio` on a real sound
// server: a private PulseAudio daemon with a speaker and two microphones
// (scripts/pulse-server). Speech made by espeak-ng is played into the
// devices by other processes, and each track is judged by how well its
// loudness envelope follows the spoken WAV, aligned at the best lag.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include "audio-helper/platform/linux/pulse/testing/private_server.h"
#include "tests/capture_child.h"
#include "tests/process_runner.h"

extern char** environ;

namespace {

using platform::linux_os::pulse::testing::PrivateServer;
using process_testing::CaptureChild;
using process_testing::CaptureOutcome;

const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;
constexpr double kRate = 48000;
constexpr double kEnvelopeSeconds = 0.010;  // one frame of the capture
constexpr double kLeadIn = 0.5;             // seconds of silence before speech
// Level reports (one a second) to wait for after "ready" before speaking,
// for the cases that judge a capture that has settled (speech at "ready"
// itself has a test of its own).
constexpr std::size_t kSettle = 3;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A 16-bit PCM WAV as espeak-ng writes it: mono samples and the rate.
struct Speech {
  std::vector<float> samples;
  double rate = 0;
  std::string pcm;  // the data chunk as it stands, for a raw player
};

std::uint32_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::optional<Speech> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return std::nullopt;
  Speech speech;
  int channels = 1;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = std::min<std::size_t>(little(bytes, at + 4, 4), bytes.size() - at - 8);
    if (id == "fmt ") {
      channels = static_cast<int>(little(bytes, at + 10, 2));
      speech.rate = little(bytes, at + 12, 4);
    } else if (id == "data") {
      speech.pcm = bytes.substr(at + 8, size);
    }
    at += 8 + size + (size & 1);
  }
  for (std::size_t i = 0; i + 2 * channels <= speech.pcm.size(); i += 2 * channels) {
    const auto raw = static_cast<std::int16_t>(little(speech.pcm, i, 2));
    speech.samples.push_back(static_cast<float>(raw) / 32768.0f);
  }
  if (speech.rate <= 0 || speech.samples.empty()) return std::nullopt;
  return speech;
}

// RMS of consecutive windows of kEnvelopeSeconds.
std::vector<double> envelope(const std::vector<float>& samples, double rate) {
  const auto window = static_cast<std::size_t>(std::lround(rate * kEnvelopeSeconds));
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / double(window)));
  }
  return out;
}

double pearson(const double* a, const double* b, std::size_t n) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= double(n), mb /= double(n);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best correlation of the speech's envelope with any stretch of the
// track's envelope.
double bestCorrelation(const Speech& speech, const std::vector<float>& track) {
  const auto spoken = envelope(speech.samples, speech.rate);
  const auto heard = envelope(track, kRate);
  double best = 0;
  for (std::size_t lag = 0; lag + spoken.size() <= heard.size(); ++lag)
    best = std::max(best, pearson(spoken.data(), heard.data() + lag, spoken.size()));
  return best;
}

// A raw player: `pacat` reading the PCM from a pipe the test writes into,
// started directly or as the child of a shell (then `pid()` is the shell's:
// the head of the player's process family), which may wait `startAfter`
// seconds before it starts the player.
class RawPlayer {
 public:
  RawPlayer(const std::string& sink, double rate, bool underShell = false, int startAfter = 0)
      : rate_(rate) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string player =
        "pacat --playback --device=" + sink +
        " --raw --format=s16le --channels=1 --rate=" + std::to_string(static_cast<int>(rate));
    // The shell waits for the player (a last command would replace it).
    const std::string wait = startAfter ? "sleep " + std::to_string(startAfter) + "; " : "";
    std::vector<std::string> words = {"sh", "-c", wait + player + "; exit $?"};
    if (!underShell) words = {"sh", "-c", "exec " + player};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "sh", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    in_ = fds[1];
  }
  // Ends the input and waits while the player drains it.
  ~RawPlayer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Blocks while the player takes the bytes in. A new stream's first
  // moments reach a tap only once its monitor is up, so the speech comes
  // after a moment of silence.
  void play(const std::string& speech) {
    const std::string pcm = std::string(std::size_t(rate_ * kLeadIn) * 2, '\0') + speech;
    for (std::size_t at = 0; at < pcm.size();) {
      const ssize_t wrote = write(in_, pcm.data() + at, pcm.size() - at);
      if (wrote <= 0) return;
      at += static_cast<std::size_t>(wrote);
    }
  }

 private:
  double rate_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// A player in this process, through the sound server's own client library,
// so that the test can ask how far the sink has played what it wrote: the
// stream's latency is the time until a sample written now is played.
class ClockedPlayer {
 public:
  ClockedPlayer(const std::string& sink, double rate) : rate_(rate) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
    stream_ = pa_simple_new(nullptr, "pulse-capture-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                            &spec, nullptr, nullptr, nullptr);
  }
  ~ClockedPlayer() {
    if (stream_) pa_simple_free(stream_);
  }
  ClockedPlayer(const ClockedPlayer&) = delete;
  ClockedPlayer& operator=(const ClockedPlayer&) = delete;

  bool connected() const { return stream_ != nullptr; }
  // Queues 16-bit mono PCM; blocks while the server's buffer is full.
  bool play(const std::string& pcm) {
    if (pa_simple_write(stream_, pcm.data(), pcm.size(), nullptr) < 0) return false;
    written_ += pcm.size() / 2;
    return true;
  }
  // Plays silence until the sink has played every sample queued before the
  // call. The writes block at the pace the sink plays, so this waits on the
  // sink's played position, not on a clock.
  bool playSilenceUntilPlayed() {
    const double end = double(written_);
    const std::string silence(std::size_t(rate_ * kEnvelopeSeconds) * 2, '\0');
    for (;;) {
      int error = 0;
      const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
      if (error != 0) return false;
      if (double(written_) - double(latency) * rate_ / 1e6 >= end) return true;
      if (!play(silence)) return false;
    }
  }

 private:
  double rate_;
  pa_simple* stream_ = nullptr;
  std::uint64_t written_ = 0;  // samples
};

class PulseCaptureProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("pulseaudio") || !onPath("espeak-ng") || !onPath("pacat"))
      GTEST_SKIP() << "needs pulseaudio, pulseaudio-utils and espeak-ng (scripts/setup)";
    server_.emplace();
    ASSERT_TRUE(server_->running()) << "the private sound server did not start";
  }

  Speech speak(const std::string& name, const std::string& voice, const std::string& text) {
    const std::string path = server_->directory() + "/" + name + ".wav";
    const std::string command = "espeak-ng -v " + voice + " -w " + path + " '" + text + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    auto speech = readWav(path);
    EXPECT_TRUE(speech) << path;
    return speech.value_or(Speech{});
  }
  void playInto(const std::string& sink, const Speech& speech) {
    RawPlayer player(sink, speech.rate);
    ASSERT_GT(player.pid(), 0);
    player.play(speech.pcm);
  }
  // Lets the capture run on for two more level reports (one a second) and
  // ends it. A player returns once the server has played its last sample,
  // while a track reaches the reader a little later, and the speech's
  // envelope ends with the trailing silence espeak-ng writes: closing at
  // once would cut the track short of the stretch the speech has to match.
  static CaptureOutcome finish(CaptureChild& child) {
    const std::size_t levels = child.outcomeSoFar().count("levels");
    EXPECT_TRUE(child.waitForEvent("levels", levels + 2));
    child.closeStdin();
    return child.wait();
  }
  // Waits until the server has a playback stream (a player has connected).
  bool serverHasPlayback() {
    for (int attempt = 0; attempt < 500; ++attempt)
      if (server_->run("pactl list short sink-inputs | grep -q .") == 0) return true;
    return false;
  }

  std::optional<PrivateServer> server_;
};

TEST_F(PulseCaptureProcessTest, MicrophoneSpeechFollowsTheDefaultInput) {
  const Speech first = speak("first", "en+f3", "Can everyone hear me on the first microphone?");
  const Speech second = speak("second", "en+f4", "Now I am talking into the second one.");

  CaptureChild child(kHelper, {"capture"}, kRate, true);
  ASSERT_TRUE(child.waitForEvent("ready"));
  ASSERT_TRUE(child.waitForEvent("levels", kSettle));
  playInto("mic1_feed", first);
  ASSERT_EQ(server_->run("pactl set-default-source mic2"), 0);
  // The server moves the engine's stream at once: a configuration change
  // or the route monitor's next poll rotates the microphone onto the new
  // default, and either announces it.
  ASSERT_TRUE(child.waitForEvent("device-changed")) << child.outcomeSoFar().diagnostics;
  // The microphone restarts on the new input some time after the event;
  // the second time round is surely heard.
  playInto("mic2_feed", second);
  playInto("mic2_feed", second);
  const CaptureOutcome outcome = finish(child);

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  EXPECT_TRUE(outcome.frames.keepsFormat());
  const auto& mic = outcome.samples.at(Track::mic);
  const auto& system = outcome.samples.at(Track::system);
  const double firstInMic = bestCorrelation(first, mic);
  const double secondInMic = bestCorrelation(second, mic);
  // The feeds of the test microphones are playback of another process, so
  // the global tap hears them as well.
  const double firstInSystem = bestCorrelation(first, system);
  RecordProperty("first_in_mic", std::to_string(firstInMic));
  RecordProperty("second_in_mic", std::to_string(secondInMic));
  RecordProperty("first_in_system", std::to_string(firstInSystem));
  EXPECT_GE(firstInMic, 0.9);
  EXPECT_GE(secondInMic, 0.9) << outcome.diagnostics;
  EXPECT_GE(firstInSystem, 0.9);
}

// Speech played into a sink is in its track whole, and not in the other
// one: played into the speaker it is the system track's, played into the
// microphone's feed the microphone's (the feed is playback too, so the
// system track hears that as well).
struct Played {
  std::string sink;
  bool inMic;
  std::size_t settle;  // level reports (one a second) to wait for first
};

class PulseSpeechTest : public PulseCaptureProcessTest {
 protected:
  void judge(const Played& c) {
    SCOPED_TRACE(c.sink + " after " + std::to_string(c.settle) + " level reports");
    const Speech played = speak("played", "en", "The quarterly numbers look good to me.");
    CaptureChild child(kHelper, {"capture"}, kRate, true);
    ASSERT_TRUE(child.waitForEvent("ready"));
    if (c.settle) {
      ASSERT_TRUE(child.waitForEvent("levels", c.settle));
    }
    playInto(c.sink, played);
    const CaptureOutcome outcome = finish(child);

    EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
    const double inMic = bestCorrelation(played, outcome.samples.at(Track::mic));
    const double inSystem = bestCorrelation(played, outcome.samples.at(Track::system));
    const std::string key = c.sink + "_" + std::to_string(c.settle);
    RecordProperty(key + "_in_mic", std::to_string(inMic));
    RecordProperty(key + "_in_system", std::to_string(inSystem));
    if (c.inMic) {
      EXPECT_GE(inMic, 0.9) << outcome.diagnostics;
    } else {
      EXPECT_LT(inMic, 0.6);
    }
    EXPECT_GE(inSystem, 0.9) << outcome.diagnostics;
  }
};

TEST_F(PulseSpeechTest, SpeechPlayedIntoTheSpeakerIsInTheSystemTrack) {
  judge(Played{"speaker", false, kSettle});
}

// Speech played the moment "ready" arrives, while every stream of the
// capture is new: a stream whose first audio comes well after it was made
// (the test server's sinks render far ahead before the capture asks for a
// short latency) must not have that audio stamped too early, or the stamps
// catch up later with jumps that put silence into the speech.
TEST_F(PulseSpeechTest, SpeechPlayedRightAtReadyIsInItsTrack) {
  for (const Played& c : {Played{"speaker", false, 0}, Played{"mic1_feed", true, 0}}) judge(c);
}

// A process family the capture excludes (a shell, and the player it
// started) plays into the speaker over an included player; only the
// included speech is in the system track. The player is a client before
// the tap is made, or the shell starts it only once the capture runs (then
// the family has no process object when the tap is made).
TEST_F(PulseCaptureProcessTest, AnExcludedProcessFamilyIsNotInTheSystemTrack) {
  const Speech included = speak("included", "en", "The quarterly numbers look good to me.");
  const Speech excluded =
      speak("excluded", "en+m3",
            "This voice must never be recorded, not one single word of everything it says.");
  ASSERT_FALSE(excluded.pcm.empty());

  for (const int startAfter : {0, 3}) {
    SCOPED_TRACE(startAfter);
    RawPlayer outsider("speaker", excluded.rate, true, startAfter);
    ASSERT_GT(outsider.pid(), 0);
    if (!startAfter) {
      ASSERT_TRUE(serverHasPlayback());
    }
    CaptureChild child(kHelper, {"capture", "--exclude-pid", std::to_string(outsider.pid())}, kRate,
                       true);
    ASSERT_TRUE(child.waitForEvent("ready"));
    ASSERT_TRUE(child.waitForEvent("levels", kSettle));
    std::thread over([&] { outsider.play(excluded.pcm); });
    playInto("speaker", included);
    over.join();
    const CaptureOutcome outcome = finish(child);

    EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
    const auto& system = outcome.samples.at(Track::system);
    const double includedInSystem = bestCorrelation(included, system);
    const double excludedInSystem = bestCorrelation(excluded, system);
    const std::string when = startAfter ? "_later" : "";
    RecordProperty("included_in_system" + when, std::to_string(includedInSystem));
    RecordProperty("excluded_in_system" + when, std::to_string(excludedInSystem));
    EXPECT_GE(includedInSystem, 0.9);
    EXPECT_LE(excludedInSystem, 0.3);
  }
}

// A tone played up to the stop is in both tracks to its end: the stop
// takes in what the server holds for each stream up to that instant (the
// microphone's feed is playback too, so the system track hears the tone as
// well).
TEST_F(PulseCaptureProcessTest, TheStopKeepsTheLastAudioOfBothTracks) {
  constexpr double kToneSeconds = 1.0;
  std::string tone;
  for (std::size_t i = 0; i < std::size_t(kRate * kToneSeconds); ++i) {
    const auto sample =
        std::int16_t(16384 * std::sin(2 * std::numbers::pi * 440 * double(i) / kRate));
    tone.push_back(char(sample & 0xff));
    tone.push_back(char((sample >> 8) & 0xff));
  }
  CaptureChild child(kHelper, {"capture"}, kRate, true);
  ASSERT_TRUE(child.waitForEvent("ready"));
  ASSERT_TRUE(child.waitForEvent("levels", kSettle));
  ClockedPlayer player("mic1_feed", kRate);
  ASSERT_TRUE(player.connected());
  // A new stream's first moments reach a tap only once its monitor is up.
  ASSERT_TRUE(player.play(std::string(std::size_t(kRate * kLeadIn) * 2, '\0') + tone));
  // A sink plays what it rendered up to its latency (200 ms) later: the
  // stop comes once the tone and 100 ms of silence after it have been
  // played in the room, so the tracks must run past the tone's end.
  ASSERT_TRUE(player.play(std::string(std::size_t(kRate * 0.1) * 2, '\0')));
  ASSERT_TRUE(player.playSilenceUntilPlayed());
  child.closeStdin();
  const CaptureOutcome outcome = child.wait();

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  // The tone's RMS is 0.35; a window half in it still reaches 0.17.
  const std::size_t toneWindows = std::size_t(kToneSeconds / kEnvelopeSeconds);
  for (Track track : {Track::mic, Track::system}) {
    SCOPED_TRACE(int(track));
    const auto windows = envelope(outcome.samples.at(track), kRate);
    const auto loud = [](double rms) { return rms >= 0.17; };
    const auto heard = std::size_t(std::count_if(windows.begin(), windows.end(), loud));
    const auto last = std::find_if(windows.rbegin(), windows.rend(), loud);
    const auto after = std::size_t(last - windows.rbegin());
    RecordProperty(std::string(track == Track::mic ? "mic" : "system") + "_tone_windows",
                   std::to_string(heard));
    // The tone is there to its end (a window at either edge may fall short,
    // and the microphone's stamps still cut up to a few tens of
    // milliseconds now and then, a fault of their own; a stop that lost
    // the tail lost 0.3 s or more), and the track goes on past it: what
    // came up to the stop is all there.
    EXPECT_GE(heard, toneWindows - 6) << outcome.diagnostics;
    EXPECT_GE(after, 5u) << outcome.diagnostics;
  }
}

// A frame reader that pauses for longer than a source may go without audio
// before its stall watchdog steps in (5 s): the sources are judged where
// the server delivers, not by the pipe, and the frames wait in the spool,
// so the reader then gets every frame of both tracks. Real time: the
// product's clock.
TEST_F(PulseCaptureProcessTest, AFrameReaderPausedLongerThanTheWatchdogGetsEveryFrame) {
  CaptureChild child(kHelper, {"capture"}, kRate);
  ASSERT_TRUE(child.waitForEvent("ready"));
  ASSERT_TRUE(child.waitForEvent("levels", 2));
  ASSERT_TRUE(child.pauseFrames(std::chrono::seconds(7)));
  child.resumeReadingFrames();
  ASSERT_TRUE(child.waitForEvent("heartbeat", child.outcomeSoFar().count("heartbeat") + 2));
  child.closeStdin();
  const CaptureOutcome outcome = child.wait();

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  ASSERT_FALSE(outcome.events.empty());
  EXPECT_EQ(outcome.events.back(), nlohmann::json({{"ev", "stopped"}}));
  EXPECT_TRUE(outcome.framesDropped().empty());
  EXPECT_EQ(outcome.count("source-unavailable"), 0u);
  EXPECT_EQ(outcome.diagnostics.find("forced engine rotation"), std::string::npos)
      << outcome.diagnostics;
  EXPECT_EQ(outcome.diagnostics.find("rebuild"), std::string::npos) << outcome.diagnostics;
  EXPECT_TRUE(outcome.frames.keepsFormat());
  ASSERT_EQ(outcome.frames.tracks.size(), 2u);
  for (const auto& [track, summary] : outcome.frames.tracks) {
    SCOPED_TRACE(int(track));
    EXPECT_EQ(summary.gaps, 0);
    // A stall taken for a silent source fills seconds with flagged silence;
    // the padded last frame is the one allowed.
    EXPECT_LE(summary.silenceFrames, 1);
    EXPECT_GT(summary.frames, 900);  // the pause and the seconds around it
  }
}

// An events reader that never reads again, its pipe full: the frames keep
// coming, and the stop still ends within its deadline.
TEST_F(PulseCaptureProcessTest, AnEventsReaderThatNeverReadsHoldsUpNothing) {
  CaptureChild child(kHelper, {"capture"}, kRate);
  ASSERT_TRUE(child.waitForEvent("ready"));
  child.stopReadingEvents(true);
  // Five seconds of both tracks: 100 frames a second each, mono and stereo.
  constexpr std::uint64_t kPerSecond = 100 * (20 + 480 * 4) + 100 * (20 + 480 * 8);
  ASSERT_TRUE(child.waitForFrameBytes(child.outcomeSoFar().frameBytes + 5 * kPerSecond));
  child.closeStdin();
  // The stop gives up on the events within its 3 s deadline; the guard
  // kills a child that hangs, which fails the test.
  const CaptureOutcome outcome = child.wait(std::chrono::seconds(10));

  EXPECT_TRUE(outcome.exited) << outcome.diagnostics;
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  EXPECT_TRUE(outcome.frames.keepsFormat());
  ASSERT_EQ(outcome.frames.tracks.size(), 2u);
  for (const auto& [track, summary] : outcome.frames.tracks) {
    SCOPED_TRACE(int(track));
    EXPECT_EQ(summary.gaps, 0);
    EXPECT_GE(summary.frames, 300);
  }
  // Both tracks come up to the stop (the microphone starts later).
  const auto mic = static_cast<double>(outcome.frames.tracks.at(Track::mic).lastPtsNs);
  const auto system = static_cast<double>(outcome.frames.tracks.at(Track::system).lastPtsNs);
  EXPECT_NEAR(mic / 1e9, system / 1e9, 0.5);
}

// Short sounds from new players are in the system track but for at most
// the pacers' latency (50 ms) of their start: a player's stream is
// rendered ahead the moment it connects, before the tap can open a monitor
// of it, and a tap that held the sink far ahead lost a short sound's head
// or all of it.
TEST_F(PulseCaptureProcessTest, ANewPlayersShortSoundIsInTheSystemTrack) {
  constexpr double kSoundSeconds = 0.150;
  constexpr int kPlayers = 3;
  // A 16-bit mono WAV of a 1 kHz tone at half scale (its RMS is 0.35).
  const std::string path = server_->directory() + "/short.wav";
  {
    const auto frames = std::uint32_t(kRate * kSoundSeconds);
    std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    const auto put = [&wav](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) wav.push_back(char((value >> (8 * i)) & 0xff));
    };
    put(16, 4), put(1, 2), put(1, 2), put(std::uint32_t(kRate), 4),
        put(std::uint32_t(kRate) * 2, 4);
    put(2, 2), put(16, 2);
    wav += "data";
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i)
      put(std::uint16_t(std::int16_t(16384 * std::sin(2 * std::numbers::pi * 1000 * i / kRate))),
          2);
    const auto riff = std::uint32_t(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[std::size_t(4 + i)] = char((riff >> (8 * i)) & 0xff);
    std::ofstream(path, std::ios::binary) << wav;
  }
  CaptureChild child(kHelper, {"capture"}, kRate, true);
  ASSERT_TRUE(child.waitForEvent("ready"));
  ASSERT_TRUE(child.waitForEvent("levels", kSettle));
  for (int i = 0; i < kPlayers; ++i) {
    ASSERT_EQ(server_->run("paplay --device=speaker " + path), 0);
    // At least a second of the helper's clock between sounds, so that each
    // is a run of its own.
    ASSERT_TRUE(child.waitForEvent("heartbeat", child.outcomeSoFar().count("heartbeat") + 2));
  }
  const CaptureOutcome outcome = finish(child);

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  // Each sound's run of loud 10 ms windows (a window at either edge may
  // fall short).
  const auto windows = envelope(outcome.samples.at(Track::system), kRate);
  std::vector<std::size_t> runs;
  std::size_t run = 0;
  for (double rms : windows) {
    if (rms >= 0.17) {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  ASSERT_EQ(runs.size(), std::size_t(kPlayers)) << outcome.diagnostics;
  const auto whole = std::size_t(kSoundSeconds / kEnvelopeSeconds);
  for (std::size_t heard : runs) EXPECT_GE(heard + 1 + 5, whole) << "at most 50 ms missing";
}

TEST_F(PulseCaptureProcessTest, AServerRestartLeavesBothTimelinesWhole) {
  CaptureChild child(kHelper, {"capture"}, kRate);
  ASSERT_TRUE(child.waitForEvent("ready"));
  server_->stop();
  ASSERT_TRUE(child.waitForEvent("source-unavailable", 2)) << child.outcomeSoFar().diagnostics;
  ASSERT_TRUE(server_->start());
  // The system track is rebuilt once the server is back, not by the
  // watchdog's spacing (about 16 s after a restart); the guard is far
  // below that.
  const auto serverBack = std::chrono::steady_clock::now();
  const auto systemBack = [](const std::vector<nlohmann::json>& events) {
    return std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
      return e.value("ev", "") == "source-recovered" && e.value("track", "") == "system";
    });
  };
  ASSERT_TRUE(child.waitFor(systemBack, std::chrono::seconds(8)))
      << child.outcomeSoFar().diagnostics;
  RecordProperty("system_back_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - serverBack)
                                    .count()));
  ASSERT_TRUE(child.waitForEvent("source-recovered", 2)) << child.outcomeSoFar().diagnostics;
  child.closeStdin();
  const CaptureOutcome outcome = child.wait();

  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  std::vector<std::string> lost, back;
  for (const auto& event : outcome.events) {
    if (event.value("ev", "") == "source-unavailable") lost.push_back(event.value("track", ""));
    if (event.value("ev", "") == "source-recovered") back.push_back(event.value("track", ""));
  }
  std::sort(lost.begin(), lost.end());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(lost, (std::vector<std::string>{"mic", "system"}));
  EXPECT_EQ(back, (std::vector<std::string>{"mic", "system"}));
  EXPECT_TRUE(outcome.frames.keepsFormat());
  // Each track's frames follow one another: no unflagged hole, no overlap.
  for (const auto& [track, summary] : outcome.frames.tracks) {
    SCOPED_TRACE(int(track));
    EXPECT_EQ(summary.gaps, 0);
    EXPECT_EQ(summary.overlaps, 0);
  }
}

TEST_F(PulseCaptureProcessTest, TheProbeRaisesATapOnTheServer) {
  const auto result =
      process_testing::runProcess(kHelper, {"probe-system-audio", "--hold-ms", "0"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            R"({"code":"ok","ev":"probe","frames":0,"message":"тап системного звука поднялся",)"
            R"("systemAudio":"granted"})"
            "\n")
      << result.err;
}

}  // namespace
