/*
 * Tests world derivation on hand-built server tables: how transport is read, which records become
 * devices and defaults, ID stability across a server restart, how process objects form from
 * clients and streams, and which changes two worlds yield. The helpers build records, and
 * machine() applies a fixed sequence of events to give a synced server with one sink, its monitor
 * and two microphones.
 */
#include "audio-helper/platform/linux/pulse/world.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::linux_os::pulse {
namespace {

// A sink at 48000 Hz stereo whose description and monitor name are built from its name.
DeviceRecord sink(std::uint32_t index, std::string name) {
  DeviceRecord r;
  r.facility = Facility::sink;
  r.index = index;
  r.name = name;
  r.description = name + " description";
  r.rate = 48000;
  r.channels = 2;
  r.monitorSource = name + ".monitor";
  return r;
}

// A source at 44100 Hz mono with no description; monitor marks it as a sink's monitor.
DeviceRecord source(std::uint32_t index, std::string name, bool monitor = false) {
  DeviceRecord r;
  r.facility = Facility::source;
  r.index = index;
  r.name = name;
  r.rate = 44100;
  r.channels = 1;
  r.isMonitor = monitor;
  return r;
}

// The stream's own pid is only used when no client gives one.
StreamRecord stream(Facility facility, std::uint32_t index, std::optional<std::uint32_t> client,
                    bool corked = false, std::optional<pid_t> pid = std::nullopt) {
  StreamRecord r;
  r.facility = facility;
  r.index = index;
  r.client = client;
  r.corked = corked;
  r.pid = pid;
  return r;
}

// Defaults are speaker and mic1; Synced last marks the tables read, so the derived world is
// connected.
ServerTables machine() {
  ServerTables t;
  for (const ServerEvent& e : std::initializer_list<ServerEvent>{
           sink(0, "speaker"), source(0, "speaker.monitor", true), source(1, "mic1"),
           source(2, "mic2"), ServerRecord{"speaker", "mic1"}, Synced{}})
    t.apply(e);
  return t;
}

TEST(PulseWorld, TransportFollowsBusApiAndFormFactor) {
  struct Case {
    const char* label;
    std::string bus, api, formFactor, profile;
    AudioDeviceTransportType expected;
  };
  // The HDMI case is a PCI card, HDMI only because the profile check comes before the built-in
  // buses; firewire falls through to unknown.
  const Case cases[] = {
      {"a null sink has no properties", "", "", "", "", kAudioDeviceTransportTypeVirtual},
      {"usb headset", "usb", "alsa", "headset", "analog-stereo", kAudioDeviceTransportTypeUSB},
      {"bluetooth by bus", "bluetooth", "", "headphone", "a2dp",
       kAudioDeviceTransportTypeBluetooth},
      {"bluetooth by api", "", "bluez", "", "", kAudioDeviceTransportTypeBluetooth},
      {"internal card", "pci", "alsa", "internal", "analog-stereo",
       kAudioDeviceTransportTypeBuiltIn},
      {"hdmi output of the card", "pci", "alsa", "", "hdmi-stereo", kAudioDeviceTransportTypeHDMI},
      {"soc audio", "platform", "alsa", "", "", kAudioDeviceTransportTypeBuiltIn},
      {"an unknown bus", "firewire", "alsa", "", "", kAudioDeviceTransportTypeUnknown},
  };
  for (const Case& c : cases) {
    // Only the four properties that transportOf reads are set.
    DeviceRecord r;
    r.bus = c.bus;
    r.api = c.api;
    r.formFactor = c.formFactor;
    r.profile = c.profile;
    EXPECT_EQ(transportOf(r), c.expected) << c.label;
  }
}

TEST(PulseWorld, DevicesLeaveMonitorsOutAndDefaultsResolveByName) {
  ObjectIDs ids;
  ServerTables t = machine();
  World w = deriveWorld(t, ids);
  // Four records give three devices because the monitor is left out; the sink comes before the
  // sources.
  ASSERT_EQ(w.devices.size(), 3u);
  EXPECT_EQ(w.devices[0].uid, "speaker");
  // A sink has an output stream ID and no input stream.
  EXPECT_NE(w.devices[0].outputStream, 0u);
  EXPECT_EQ(w.devices[0].inputStream, 0u);
  EXPECT_EQ(w.devices[1].uid, "mic1");
  EXPECT_NE(w.devices[1].inputStream, 0u);
  EXPECT_EQ(w.defaultOutput, w.devices[0].id);
  EXPECT_EQ(w.defaultInput, w.devices[1].id);

  // A monitor as the default source is no input device of ours.
  t.apply(ServerRecord{"speaker", "speaker.monitor"});
  // mic1 stays a device, but the default now names the monitor, which has none.
  EXPECT_EQ(deriveWorld(t, ids).defaultInput, kAudioObjectUnknown);
}

TEST(PulseWorld, IDsStayWithNamesAcrossAServerRestart) {
  ObjectIDs ids;
  ServerTables t = machine();
  World first = deriveWorld(t, ids);
  // Losing the server empties the device tables and unsyncs them.
  t.apply(Lost{});
  // The same ObjectIDs is kept across the restart, as the mirror would keep it.
  World lost = deriveWorld(t, ids);
  EXPECT_FALSE(lost.connected);
  EXPECT_TRUE(lost.devices.empty());
  EXPECT_EQ(lost.defaultInput, kAudioObjectUnknown);
  // The restarted server numbers its objects afresh.
  for (const ServerEvent& e :
       std::initializer_list<ServerEvent>{source(7, "mic2"), source(8, "mic1"), sink(5, "speaker"),
                                          ServerRecord{"speaker", "mic1"}, Synced{}})
    t.apply(e);
  // The sources and sink return at indices 7, 8 and 5 instead of 1, 2 and 0, yet the IDs follow
  // the names.
  World again = deriveWorld(t, ids);
  EXPECT_EQ(again.defaultInput, first.defaultInput);
  EXPECT_EQ(again.defaultOutput, first.defaultOutput);
  ASSERT_NE(again.device(first.defaultInput), nullptr);
  // The device with the old ID now carries mic1's new server index.
  EXPECT_EQ(again.device(first.defaultInput)->index, 8u);
  // Listeners hear that the server is back only when it is.
  const auto restarted = [](const std::vector<Change>& changes) {
    return std::count(changes.begin(), changes.end(),
                      Change{kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted});
  };
  // Connected to disconnected reports no restart; disconnected to connected reports exactly one.
  EXPECT_EQ(restarted(changesBetween(first, lost)), 0);
  EXPECT_EQ(restarted(changesBetween(lost, again)), 1);
}

TEST(PulseWorld, ProcessesComeFromClientsAndRunWhileAStreamIsUncorked) {
  ObjectIDs ids;
  ServerTables t = machine();
  // Client 1 gives process 100 its app ID.
  t.apply(ClientRecord{1, 100, "org.example.Player"});
  t.apply(ClientRecord{2, 100, std::nullopt});  // a second connection of the same process
  t.apply(ClientRecord{3, 200, std::nullopt});
  t.apply(ClientRecord{4, std::nullopt, std::nullopt});  // no process id: no object
  // The sink input of client 2 makes process 100 run output, even though client 1 named the
  // process.
  t.apply(stream(Facility::sinkInput, 10, 2));
  t.apply(stream(Facility::sourceOutput, 11, 3, /*corked=*/true));
  // No client, so the stream's pid makes process 300 from the stream alone.
  t.apply(stream(Facility::sourceOutput, 12, std::nullopt, false, 300));  // its own pid
  World w = deriveWorld(t, ids);
  // Process 100 merges clients 1 and 2, client 3 gives 200, stream 12 gives 300, and client 4
  // gives none.
  ASSERT_EQ(w.processes.size(), 3u);
  EXPECT_EQ(w.processes[0].pid, 100);
  EXPECT_EQ(w.processes[0].bundleID, "org.example.Player");
  EXPECT_TRUE(w.processes[0].runningOutput);
  EXPECT_FALSE(w.processes[0].runningInput);
  EXPECT_EQ(w.processes[1].pid, 200);
  // Process 200 exists through its client, but its only stream is corked.
  EXPECT_FALSE(w.processes[1].runningInput);  // corked
  EXPECT_EQ(w.processes[2].pid, 300);
  EXPECT_TRUE(w.processes[2].runningInput);
  // Only sink inputs play; the two source outputs are not listed.
  ASSERT_EQ(w.playing.size(), 1u);
  EXPECT_EQ(w.playing[0].pid, 100);
}

TEST(PulseWorld, ChangesNameOnlyWhatDiffers) {
  ObjectIDs ids;
  ServerTables t = machine();
  t.apply(ClientRecord{1, 100, std::nullopt});
  // Each case is compared against this one base world.
  const World base = deriveWorld(t, ids);
  const AudioObjectID system = kAudioObjectSystemObject;
  // Devices come sinks first, so index 0 is the speaker.
  const AudioObjectID speaker = base.devices[0].id;
  const AudioObjectID process = base.processes[0].id;
  struct Case {
    const char* label;
    std::function<void(ServerTables&)> edit;
    std::vector<Change> expected;
  };
  const Case cases[] = {
      {"a server event that changed nothing",
       [](ServerTables& t) {
         // Re-applying the same defaults gives an equal world, so no change.
         t.apply(ServerRecord{"speaker", "mic1"});
       },
       {}},
      {"default input moves",
       [](ServerTables& t) {
         t.apply(ServerRecord{"speaker", "mic2"});
       },
       {{system, kAudioHardwarePropertyDefaultInputDevice}}},
      {"a device goes",
       [](ServerTables& t) {
         // Removing mic2 changes the device list only; the default input stays mic1.
         t.apply(Removed{Facility::source, 2});
       },
       {{system, kAudioHardwarePropertyDevices}}},
      {"a monitor comes: no device",
       [](ServerTables& t) { t.apply(source(9, "other.monitor", true)); },
       {}},
      {"rate and channels of the speaker",
       [](ServerTables& t) {
         // The description is unchanged, so no name change is expected.
         DeviceRecord r = sink(0, "speaker");
         r.rate = 44100;
         r.channels = 6;
         // The expected order, rate before stream configuration, follows the order deviceChanges
         // checks them.
         t.apply(r);
       },
       {{speaker, kAudioDevicePropertyNominalSampleRate},
        {speaker, kAudioDevicePropertyStreamConfiguration}}},
      {"the process starts playing",
       [](ServerTables& t) { t.apply(stream(Facility::sinkInput, 3, 1)); },
       {{process, kAudioProcessPropertyIsRunningOutput}}},
      {"a new process",
       [](ServerTables& t) {
         // A client with a new pid adds a process object.
         t.apply(ClientRecord{2, 555, std::nullopt});
       },
       {{system, kAudioHardwarePropertyProcessObjectList}}},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy of the tables but shares ids, so base objects keep their IDs in
    // every edited world.
    ServerTables edited = t;
    c.edit(edited);
    EXPECT_EQ(changesBetween(base, deriveWorld(edited, ids)), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace platform::linux_os::pulse
