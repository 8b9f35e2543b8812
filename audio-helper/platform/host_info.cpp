/*
 * Resolves the single installed HostInfo; with none installed, get aborts with a message naming
 * HostInfo.
 */
#include "audio-helper/platform/host_info.h"

#include "audio-helper/platform/installed.h"

namespace platform {

HostInfo& hostInfo() { return Installed<HostInfo>::get("HostInfo"); }

void installHostInfo(std::shared_ptr<HostInfo> info) {
  Installed<HostInfo>::install(std::move(info));
}

}  // namespace platform
