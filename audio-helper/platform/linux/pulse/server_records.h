// What the sound server tells the connection, copied out of the client
// library's callbacks into plain values: sinks and sources, clients, the
// streams that play to sinks (sink inputs) and record from sources (source
// outputs), the server's defaults, removals, and the connection's own
// milestones (the first full listing after a connect, the loss of the
// server). `ServerTables` keeps the latest record of each object.
//
// Threading: plain values; `ServerTables` belongs to whoever owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform::linux_os::pulse {

enum class Facility { sink, source, client, sinkInput, sourceOutput };

// A sink (an output device) or a source (an input device, or the monitor of
// a sink).
struct DeviceRecord {
  Facility facility = Facility::sink;
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  // The properties the transport is read from (empty when not set).
  std::string bus, api, formFactor, profile;
  double rate = 0;
  std::uint32_t channels = 0;
  bool isMonitor = false;     // a source that records a sink
  std::string monitorSource;  // a sink's monitor source
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct ClientRecord {
  std::uint32_t index = 0;
  std::optional<pid_t> pid;  // as the client reported it
  std::optional<std::string> appID;
  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};

// A sink input (it plays to `device`, a sink) or a source output (it records
// from `device`, a source).
struct StreamRecord {
  Facility facility = Facility::sinkInput;
  std::uint32_t index = 0;
  std::optional<std::uint32_t> client;
  std::uint32_t device = 0;
  bool corked = false;
  std::optional<pid_t> pid;  // the stream's own process property
  friend bool operator==(const StreamRecord&, const StreamRecord&) = default;
};

struct ServerRecord {
  std::string defaultSink;
  std::string defaultSource;
  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

struct Removed {
  Facility facility = Facility::sink;
  std::uint32_t index = 0;
};

// Every list has been read once since the connection became ready.
struct Synced {};
// The connection to the server failed, went unanswered or the server went
// away; why, in the library's words or ours.
struct Lost {
  std::string reason;
};

using ServerEvent =
    std::variant<DeviceRecord, ClientRecord, StreamRecord, ServerRecord, Removed, Synced, Lost>;

struct ServerTables {
  std::map<std::uint32_t, DeviceRecord> sinks;
  std::map<std::uint32_t, DeviceRecord> sources;
  std::map<std::uint32_t, ClientRecord> clients;
  std::map<std::uint32_t, StreamRecord> sinkInputs;
  std::map<std::uint32_t, StreamRecord> sourceOutputs;
  ServerRecord server;
  bool synced = false;  // a full listing has arrived since the last connect

  // Applies one event (a loss empties every table).
  void apply(const ServerEvent& event);
};

}  // namespace platform::linux_os::pulse
