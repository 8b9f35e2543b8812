// The fluent builder of a simulated machine.
#include <utility>

#include "audio-helper/platform/sim/sim_hal.h"

namespace platform::sim {

// ---- builder ---------------------------------------------------------------------------------

SimDevice& SimHal::Builder::currentDevice() {
  // Device setters edit the device most recently added by device(). This throws unless device()
  // was the last of device() and process() to be called, so a device setter placed after process()
  // fails instead of editing an earlier device.
  if (current_ != Current::device) throw std::logic_error("SimHal::Builder: no device to set");
  return devices_.back();
}

SimProcess& SimHal::Builder::currentProcess() {
  // This mirrors currentDevice(). Process setters throw unless process() was the last of device()
  // and process() to be called.
  if (current_ != Current::process) throw std::logic_error("SimHal::Builder: no process to set");
  return processes_.back();
}

// Each call appends a new device and makes it the target of the following device setters. Ids are
// not checked for duplicates here. The default uid and name come from the id: id 7 gives
// "SimDevice7" and "Simulated device 7".
SimHal::Builder& SimHal::Builder::device(AudioObjectID id) {
  SimDevice d;
  d.id = id;
  d.uid = "SimDevice" + std::to_string(id);
  d.name = "Simulated device " + std::to_string(id);
  devices_.push_back(std::move(d));
  current_ = Current::device;
  return *this;
}
SimHal::Builder& SimHal::Builder::uid(StringRef uid) {
  currentDevice().uid = std::move(uid);
  return *this;
}
SimHal::Builder& SimHal::Builder::name(StringRef name) {
  currentDevice().name = std::move(name);
  return *this;
}
SimHal::Builder& SimHal::Builder::transport(AudioDeviceTransportType transport) {
  currentDevice().transport = transport;
  return *this;
}
// This sets only the nominal rate. cyclePeriod prefers the rate in inputFormat when the device has
// one, and falls back to 48000 for a rate that is zero, negative or not finite.
SimHal::Builder& SimHal::Builder::rate(double hz) {
  currentDevice().nominalRate = hz;
  return *this;
}
// There is one entry per stream, giving that stream's channel count: {2} is one stereo stream, and
// {1, 1} is two mono streams.
SimHal::Builder& SimHal::Builder::inputs(std::vector<std::uint32_t> channelsPerStream) {
  currentDevice().inputStreams = std::move(channelsPerStream);
  return *this;
}
SimHal::Builder& SimHal::Builder::outputs(std::vector<std::uint32_t> channelsPerStream) {
  currentDevice().outputStreams = std::move(channelsPerStream);
  return *this;
}
SimHal::Builder& SimHal::Builder::aggregate() {
  currentDevice().aggregate = true;
  return *this;
}
// When frames is left at 0, cyclePeriod times cycles as if it were 512. nextCycleLocked still
// hands the block 0 frames per cycle.
SimHal::Builder& SimHal::Builder::bufferFrames(std::uint32_t frames) {
  currentDevice().bufferFrames = frames;
  return *this;
}
SimHal::Builder& SimHal::Builder::signal(Signal signal) {
  currentDevice().signal = std::move(signal);
  return *this;
}
// Each call appends a process and redirects the setters below to it. Device setters then throw
// until device() is called again.
SimHal::Builder& SimHal::Builder::process(AudioObjectID id) {
  SimProcess p;
  p.id = id;
  processes_.push_back(std::move(p));
  current_ = Current::process;
  return *this;
}
SimHal::Builder& SimHal::Builder::pid(pid_t pid) {
  currentProcess().pid = pid;
  return *this;
}
SimHal::Builder& SimHal::Builder::bundleID(StringRef bundleID) {
  currentProcess().bundleID = std::move(bundleID);
  return *this;
}
SimHal::Builder& SimHal::Builder::runningInput(bool running) {
  currentProcess().runningInput = running;
  return *this;
}
SimHal::Builder& SimHal::Builder::runningOutput(bool running) {
  currentProcess().runningOutput = running;
  return *this;
}
SimHal::Builder& SimHal::Builder::plays(Signal output) {
  currentProcess().output = std::move(output);
  return *this;
}
// Defaults and the system signal apply to the whole machine. They neither depend on nor change
// which device or process is current.
SimHal::Builder& SimHal::Builder::defaultInput(AudioObjectID device) {
  defaultInput_ = device;
  return *this;
}
SimHal::Builder& SimHal::Builder::defaultOutput(AudioObjectID device) {
  defaultOutput_ = device;
  return *this;
}
SimHal::Builder& SimHal::Builder::systemSignal(Signal signal) {
  systemSignal_ = std::move(signal);
  return *this;
}
SimHal::Builder& SimHal::Builder::tapFormat(AudioStreamBasicDescription format) {
  tapFormat_ = format;
  return *this;
}

// Devices are added in the order they were declared, then processes, then the two defaults. The
// defaults are passed even if defaultInput()/defaultOutput() was never called. The system signal
// and tap format are applied only when set.
std::shared_ptr<SimHal> SimHal::Builder::build() {
  auto hal = std::make_shared<SimHal>();
  for (SimDevice& d : devices_) hal->addDevice(d);
  for (SimProcess& p : processes_) hal->addProcess(p);
  hal->setDefaultInputDevice(defaultInput_);
  hal->setDefaultOutputDevice(defaultOutput_);
  if (systemSignal_) hal->setSystemSignal(systemSignal_);
  if (tapFormat_) hal->setTapFormat(*tapFormat_);
  return hal;
}

}  // namespace platform::sim
