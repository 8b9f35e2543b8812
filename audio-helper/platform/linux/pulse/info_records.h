// The plain records of server_records.h made from the client library's info
// structures: names, descriptions and properties become valid UTF-8, and only
// what the helper uses is kept.
//
// Threading: pure functions; any thread (the connection calls them on the
// main-loop thread, under its lock).
#pragma once

#include <pulse/introspect.h>

#include "audio-helper/platform/linux/pulse/server_records.h"

namespace platform::linux_os::pulse {

DeviceRecord recordOf(const pa_sink_info& info);
DeviceRecord recordOf(const pa_source_info& info);
ClientRecord recordOf(const pa_client_info& info);
StreamRecord recordOf(const pa_sink_input_info& info);
StreamRecord recordOf(const pa_source_output_info& info);
ServerRecord recordOf(const pa_server_info& info);

}  // namespace platform::linux_os::pulse
