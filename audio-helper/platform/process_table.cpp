/*
 * Looks up and installs the process table through `Installed<ProcessTable>`, the same way the
 * process launcher is reached.
 */
#include "audio-helper/platform/process_table.h"

#include "audio-helper/platform/installed.h"

namespace platform {

ProcessTable& processTable() { return Installed<ProcessTable>::get("ProcessTable"); }

void installProcessTable(std::shared_ptr<ProcessTable> table) {
  Installed<ProcessTable>::install(std::move(table));
}

}  // namespace platform
