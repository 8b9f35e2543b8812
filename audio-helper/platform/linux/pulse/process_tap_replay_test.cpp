// The process tap's logic on record streams that replay a real monitor
// stream's timing in virtual time (testing/fake_streams.h): which players
// it follows, what it mixes, and what a stop hands over.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/linux/pulse/process_tap.h"
#include "audio-helper/platform/linux/pulse/testing/fake_streams.h"
#include "audio-helper/platform/process_table.h"

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;
using testing::FakeStreams;

constexpr double kRate = 48000;

// Parents by pid; everything else is a child of init.
class Families final : public ProcessTable {
 public:
  explicit Families(std::map<pid_t, pid_t> parents) : parents_(std::move(parents)) {}
  std::optional<pid_t> parentPid(pid_t pid) override {
    auto it = parents_.find(pid);
    return it == parents_.end() ? pid_t(1) : it->second;
  }
  std::optional<std::string> shortName(pid_t) override { return std::nullopt; }
  std::optional<std::string> executablePath(pid_t) override { return std::nullopt; }

 private:
  std::map<pid_t, pid_t> parents_;
};

// What the I/O block received: channel 0 of every cycle, by host time.
struct Heard {
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::vector<float>>> cycles;
  std::vector<std::uint64_t> arrivedNs;  // when each cycle reached the block

  // When the cycle that holds `ns` reached the block.
  std::optional<std::uint64_t> arrivalOf(std::uint64_t ns) {
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
      const auto& [start, samples] = cycles[i];
      if (ns >= start && double(ns - start) < double(samples.size()) * 1e9 / kRate)
        return arrivedNs[i];
    }
    return std::nullopt;
  }

  // The value heard at `ns` (nothing outside the cycles received).
  std::optional<float> at(std::uint64_t ns) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [start, samples] : cycles) {
      const auto frame = std::int64_t(double(std::int64_t(ns - start)) * kRate / 1e9);
      if (ns >= start && frame < std::int64_t(samples.size())) return samples[std::size_t(frame)];
    }
    return std::nullopt;
  }
  std::uint64_t endNs() {
    std::lock_guard<std::mutex> guard(lock);
    return cycles.empty() ? 0
                          : cycles.back().first +
                                std::uint64_t(double(cycles.back().second.size()) * 1e9 / kRate);
  }
};

DeviceRecord sink(std::uint32_t index, const std::string& name) {
  DeviceRecord r;
  r.index = index;
  r.name = name;
  r.rate = kRate;
  r.channels = 2;
  r.monitorSource = name + ".monitor";
  return r;
}

StreamRecord player(std::uint32_t index, std::uint32_t client, std::uint32_t sink) {
  StreamRecord r;
  r.index = index;
  r.client = client;
  r.device = sink;
  return r;
}

class ProcessTapReplayTest : public ::testing::Test {
 protected:
  // Player n plays the constant level n / 10 (the pacers hear nothing),
  // unless a test gives its own signal.
  void serve(FakeStreams::Signal signal = level, std::uint64_t sinkLatencyNs = 0,
             double clockRatio = 1) {
    fakes_ = FakeStreams::make("record_timing_50ms_monitor.txt", std::move(signal), sinkLatencyNs,
                               clockRatio);
    mirror_ = Mirror::replaying(fakes_->opener());
    installProcessTable(std::make_shared<Families>(std::map<pid_t, pid_t>{{601, 600}}));
    for (const ServerEvent& e : std::initializer_list<ServerEvent>{
             sink(0, "speaker"), sink(1, "headset"), ClientRecord{1, 500, {}},
             ClientRecord{2, 601, {}}, ServerRecord{"speaker", ""}, Synced{}})
      mirror_->feed(e);
    time_.runUntilIdle();
  }
  static float level(const RecordOptions& options, std::uint64_t, std::uint64_t) {
    return options.sinkInput ? float(*options.sinkInput) / 10 : 0.0f;
  }
  void TearDown() override {
    if (tap_) tap_->stop();
    time_.runUntilIdle();
  }

  void start(std::set<pid_t> excluded) {
    auto block = std::make_shared<const AudioDeviceIOBlock>(
        [heard = heard_](const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* time, AudioBufferList*, const AudioTimeStamp*) {
          const AudioBuffer& buffer = input->buffers()[0];
          const auto* data = static_cast<const float*>(buffer.mData);
          std::vector<float> left;
          for (std::size_t i = 0; i < buffer.mDataByteSize / sizeof(float); i += 2)
            left.push_back(data[i]);
          std::lock_guard<std::mutex> guard(heard->lock);
          heard->cycles.emplace_back(time->mHostTime, std::move(left));
          heard->arrivedNs.push_back(dispatch::now());
        });
    tap_ = TapCapture::start(mirror_, TapSpec{std::move(excluded), true, floatPCMFormat(kRate, 2)},
                             dispatch::makeSerialQueue("tap.io"), block);
    time_.runUntilIdle();
  }
  // The sink inputs that have a monitor stream open.
  std::set<std::uint32_t> followed() {
    std::set<std::uint32_t> inputs;
    for (const auto& opened : fakes_->opened())
      if (opened.options.sinkInput && !opened.closed) inputs.insert(*opened.options.sinkInput);
    return inputs;
  }

  dispatch::VirtualTime time_;
  std::shared_ptr<FakeStreams> fakes_;
  std::shared_ptr<Mirror> mirror_;
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::shared_ptr<TapCapture> tap_;
};

// A stop hands over the audio up to the stop instant: the player is heard
// to the stop, not to a piece and a mixing margin before it.
TEST_F(ProcessTapReplayTest, TheStopHandsOverTheAudioUpToTheStop) {
  serve();
  start({});
  mirror_->feed(player(5, 1, 0));
  time_.fastForwardBy(3s);
  const std::uint64_t stopNs = time_.now();
  tap_->stop();
  tap_.reset();
  time_.runUntilIdle();

  EXPECT_GE(heard_->endNs(), stopNs);
  for (std::chrono::milliseconds back : {1ms, 50ms, 200ms, 400ms, 800ms, 2000ms})
    EXPECT_EQ(heard_->at(stopNs - std::uint64_t(std::chrono::nanoseconds(back).count())), 0.5f)
        << back.count() << " ms before the stop";
}

// A player of an excluded family is left out even when it connects after
// the tap started; one that goes is heard to its end and its monitor
// closed; one that moves is followed to its new sink.
TEST_F(ProcessTapReplayTest, PlayersAreFollowedAndExcludedFamiliesLeftOut) {
  serve();
  start({600});
  mirror_->feed(player(5, 1, 0));
  time_.fastForwardBy(1s);
  mirror_->feed(player(6, 2, 0));  // pid 601, a child of the excluded 600
  time_.fastForwardBy(1s);
  EXPECT_EQ(followed(), (std::set<std::uint32_t>{5}));
  EXPECT_EQ(heard_->at(time_.now() - 600'000'000), 0.5f) << "the excluded player is not mixed in";

  mirror_->feed(player(5, 1, 1));  // moved to the headset
  time_.fastForwardBy(1s);
  const auto moved = fakes_->opened();
  ASSERT_EQ(std::count_if(moved.begin(), moved.end(),
                          [](const auto& o) { return o.options.sinkInput == 5u; }),
            2);
  EXPECT_EQ(moved.back().options.device, "headset.monitor");
  EXPECT_EQ(followed(), (std::set<std::uint32_t>{5}));

  const std::uint64_t goneNs = time_.now();
  mirror_->feed(Removed{Facility::sinkInput, 5});
  time_.fastForwardBy(2s);
  EXPECT_TRUE(followed().empty());
  EXPECT_EQ(heard_->at(goneNs - 20'000'000), 0.5f) << "heard to its end";
  EXPECT_EQ(heard_->at(goneNs + 900'000'000), 0.0f);
}

// The tap's owner lists the excluded family again when the process list
// changes: a player whose process it now lists is dropped with everything
// it held, before any of it is mixed; one it lists no more is followed
// again.
TEST_F(ProcessTapReplayTest, ANewListOfProcessesDropsOrFollowsThePlayers) {
  serve();
  start({});
  mirror_->feed(player(5, 1, 0));
  time_.fastForwardBy(1s);
  const std::uint64_t connectedNs = time_.now();
  mirror_->feed(player(6, 2, 0));  // pid 601
  time_.fastForwardBy(50ms);
  EXPECT_EQ(followed(), (std::set<std::uint32_t>{5, 6}));
  tap_->list({601}, true);
  time_.fastForwardBy(2s);
  EXPECT_EQ(followed(), (std::set<std::uint32_t>{5}));
  for (std::uint64_t ns = connectedNs; ns < heard_->endNs(); ns += 10'000'000)
    EXPECT_EQ(heard_->at(ns), 0.5f) << "nothing of the player left out, " << ns - connectedNs;

  tap_->list({}, true);
  time_.fastForwardBy(2s);
  EXPECT_EQ(followed(), (std::set<std::uint32_t>{5, 6}));
  EXPECT_NEAR(*heard_->at(heard_->endNs() - 100'000'000), 1.1f, 1e-6);

  // A list that crosses the stop opens nothing.
  tap_->stop();
  tap_->list({600}, true);
  time_.runUntilIdle();
  EXPECT_TRUE(followed().empty());
  tap_.reset();
}

// Every sink has a pacer while the tap runs, unless the user turned them
// off in the environment.
TEST_F(ProcessTapReplayTest, PacersHoldEverySinkUnlessTurnedOff) {
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off);
    if (off) setenv("OSTREL_PULSE_PACERS", "off", 1);
    serve();
    start({});
    std::set<std::string> paced;
    for (const auto& opened : fakes_->opened())
      if (opened.options.discard && !opened.closed) paced.insert(opened.options.device);
    const std::set<std::string> expected =
        off ? std::set<std::string>{} : std::set<std::string>{"speaker.monitor", "headset.monitor"};
    EXPECT_EQ(paced, expected);
    tap_->stop();
    tap_.reset();
    time_.runUntilIdle();
    unsetenv("OSTREL_PULSE_PACERS");
  }
}

// The system track places a sound at the moment it is heard: when the
// sink rendered it, plus the sink's latency the server reports; and it is
// handed on live, within a piece, the mixing margin and a cycle of that
// moment (a recorder that batched its hand-overs took half a second).
TEST_F(ProcessTapReplayTest, AudioIsPlacedWhereTheSinkPlaysIt) {
  constexpr std::uint64_t onsetNs = dispatch::kVirtualEpoch + 1'500'000'000;
  constexpr std::uint64_t kSinkLatencyNs = 60'000'000;
  serve([](const RecordOptions& options, std::uint64_t,
           std::uint64_t ns) { return options.sinkInput && ns >= onsetNs ? 0.5f : 0.0f; },
        kSinkLatencyNs);
  start({});
  mirror_->feed(player(5, 1, 0));
  time_.fastForwardBy(3s);
  EXPECT_EQ(heard_->at(onsetNs + kSinkLatencyNs - 100'000), 0.0f);
  EXPECT_EQ(heard_->at(onsetNs + kSinkLatencyNs + 100'000), 0.5f);
  const auto arrived = heard_->arrivalOf(onsetNs + kSinkLatencyNs);
  ASSERT_TRUE(arrived);
  EXPECT_LE(*arrived, onsetNs + kSinkLatencyNs + 150'000'000) << "heard to handed on";
}

// A source whose clock runs 1.5 % slow against the host keeps its pitch
// over a minute (its audio is never resampled to its stamps), and stays
// where the host clock puts it (the drift is made up with silence).
TEST_F(ProcessTapReplayTest, ASlowSourceKeepsItsPitchAndItsPlace) {
  constexpr double kHz = 500;
  // A notch of 60 ms of silence, made 40 s in.
  constexpr std::uint64_t notchNs = dispatch::kVirtualEpoch + 40'000'000'000;
  serve(
      [](const RecordOptions& options, std::uint64_t frame, std::uint64_t ns) {
        const bool notch = ns >= notchNs && ns < notchNs + 60'000'000;
        return options.sinkInput && !notch
                   ? float(std::sin(2 * std::numbers::pi * kHz * double(frame) / kRate))
                   : 0.0f;
      },
      0, 0.985);
  start({});
  mirror_->feed(player(5, 1, 0));
  time_.fastForwardBy(60s);
  std::vector<float> left;
  std::uint64_t firstNs = 0;
  {
    std::lock_guard<std::mutex> guard(heard_->lock);
    firstNs = heard_->cycles.front().first;
    for (const auto& cycle : heard_->cycles)
      left.insert(left.end(), cycle.second.begin(), cycle.second.end());
  }
  // The period between rising zero crossings, sample for sample.
  std::vector<double> periods;
  double last = -1;
  for (std::size_t i = 1; i < left.size(); ++i)
    if (left[i - 1] < 0 && left[i] >= 0) {
      const double at = double(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
      if (last >= 0) periods.push_back(at - last);
      last = at;
    }
  ASSERT_GT(periods.size(), 20'000u);
  std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2),
                   periods.end());
  EXPECT_NEAR(periods[periods.size() / 2], kRate / kHz, 0.05) << "the pitch is kept";
  // The notch is heard where it was made, not 1.5 % of 40 s (600 ms) late:
  // the only run of silence that long.
  std::size_t run = 0;
  std::optional<double> notchHeardNs;
  for (std::size_t i = 0; i < left.size(); ++i) {
    run = left[i] == 0 ? run + 1 : 0;
    if (run == std::size_t(kRate * 0.05) && double(i) > kRate)
      notchHeardNs = double(firstNs) + double(i + 1 - run) * 1e9 / kRate;
  }
  ASSERT_TRUE(notchHeardNs);
  EXPECT_NEAR(*notchHeardNs, double(notchNs), 20e6);
}

}  // namespace
}  // namespace platform::linux_os::pulse
