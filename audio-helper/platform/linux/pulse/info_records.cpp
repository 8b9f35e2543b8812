/*
 * Turns the library's info structs into plain records. Strings pass through `validText`. Device
 * properties read from a proplist become an empty string when absent. A client's process id is
 * parsed from its properties. The invalid-index sentinel becomes an empty optional.
 */
#include "audio-helper/platform/linux/pulse/info_records.h"

#include <cstdlib>

#include "audio-helper/platform/linux/pulse/text.h"

namespace platform::linux_os::pulse {

namespace {

// Shared by sinks and sources, whose info structs have these fields under the same names.
template <class Info>
DeviceRecord deviceOf(Facility facility, const Info& info) {
  DeviceRecord r;
  r.facility = facility;
  r.index = info.index;
  r.name = validText(info.name);
  r.description = validText(info.description);
  r.bus = property(info.proplist, PA_PROP_DEVICE_BUS).value_or("");
  r.api = property(info.proplist, PA_PROP_DEVICE_API).value_or("");
  r.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR).value_or("");
  r.profile = property(info.proplist, PA_PROP_DEVICE_PROFILE_NAME).value_or("");
  r.rate = info.sample_spec.rate;
  r.channels = info.sample_spec.channels;
  return r;
}

// A process id as a client reports it in its properties: a decimal number
// above zero, or nothing.
std::optional<pid_t> pidOf(const pa_proplist* properties) {
  std::optional<pid_t> pid;
  if (auto text = property(properties, PA_PROP_APPLICATION_PROCESS_ID)) {
    char* end = nullptr;
    long value = std::strtol(text->c_str(), &end, 10);
    // "1234" gives 1234. "12a" stops at 'a' and is rejected, as are "", "0", "-5" and anything
    // above 0x7fffffff, including strtol's overflow result.
    if (!text->empty() && end && *end == '\0' && value > 0 && value <= 0x7fffffff)
      pid = pid_t(value);
  }
  return pid;
}

std::optional<std::uint32_t> indexOf(std::uint32_t index) {
  // The library marks an absent index with `PA_INVALID_INDEX`, for example a stream that belongs
  // to no client.
  return index == PA_INVALID_INDEX ? std::nullopt : std::optional<std::uint32_t>(index);
}

// The device index is passed in because sink inputs name it `sink` and source outputs name it
// `source`.
template <class Info>
StreamRecord streamOf(Facility facility, const Info& info, std::uint32_t device) {
  StreamRecord r;
  r.facility = facility;
  r.index = info.index;
  r.client = indexOf(info.client);
  r.device = device;
  r.corked = info.corked != 0;
  r.pid = pidOf(info.proplist);
  return r;
}

}  // namespace

DeviceRecord recordOf(const pa_sink_info& info) {
  DeviceRecord r = deviceOf(Facility::sink, info);
  // Only sinks carry the name of their monitor source.
  r.monitorSource = validText(info.monitor_source_name);
  return r;
}

DeviceRecord recordOf(const pa_source_info& info) {
  DeviceRecord r = deviceOf(Facility::source, info);
  // A source is a monitor exactly when it names a sink it monitors.
  r.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return r;
}

ClientRecord recordOf(const pa_client_info& info) {
  return ClientRecord{info.index, pidOf(info.proplist),
                      property(info.proplist, PA_PROP_APPLICATION_ID)};
}

StreamRecord recordOf(const pa_sink_input_info& info) {
  return streamOf(Facility::sinkInput, info, info.sink);
}

StreamRecord recordOf(const pa_source_output_info& info) {
  return streamOf(Facility::sourceOutput, info, info.source);
}

ServerRecord recordOf(const pa_server_info& info) {
  return ServerRecord{validText(info.default_sink_name), validText(info.default_source_name)};
}

}  // namespace platform::linux_os::pulse
