/*
 * Folds each server event into a ServerTables. A record replaces the entry at its index in the
 * table its facility picks. A removal erases that index. Synced marks the listing complete. Lost
 * resets everything.
 */
#include "audio-helper/platform/linux/pulse/server_records.h"

namespace platform::linux_os::pulse {

void ServerTables::apply(const ServerEvent& event) {
  struct Visitor {
    ServerTables& t;
    // Any facility but sink files the record under sources, and a repeated index overwrites the
    // earlier record.
    void operator()(const DeviceRecord& r) {
      (r.facility == Facility::sink ? t.sinks : t.sources)[r.index] = r;
    }
    void operator()(const ClientRecord& r) { t.clients[r.index] = r; }
    void operator()(const StreamRecord& r) {
      (r.facility == Facility::sinkInput ? t.sinkInputs : t.sourceOutputs)[r.index] = r;
    }
    void operator()(const ServerRecord& r) { t.server = r; }
    void operator()(const Removed& r) {
      switch (r.facility) {
        case Facility::sink:
          t.sinks.erase(r.index);
          break;
        case Facility::source:
          t.sources.erase(r.index);
          break;
        case Facility::client:
          t.clients.erase(r.index);
          break;
        case Facility::sinkInput:
          t.sinkInputs.erase(r.index);
          break;
        case Facility::sourceOutput:
          t.sourceOutputs.erase(r.index);
          break;
      }
    }
    void operator()(const Synced&) { t.synced = true; }
    // A fresh ServerTables also clears synced, so a full listing must arrive again before the
    // tables count as complete.
    void operator()(const Lost&) { t = ServerTables(); }
  };
  std::visit(Visitor{*this}, event);
}

}  // namespace platform::linux_os::pulse
