/*
 * Answers process queries from a pid-keyed map the test fills; each query locks, looks up the
 * record and copies the field out.
 */
#include "audio-helper/platform/sim/sim_process_table.h"

#include "audio-helper/platform/text.h"

namespace platform::sim {

void SimProcessTable::addProcess(pid_t pid, Process process) {
  dispatch::MutexLock guard(lock_);
  processes_[pid] = std::move(process);
}

void SimProcessTable::removeProcess(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  processes_.erase(pid);
}

std::optional<pid_t> SimProcessTable::parentPid(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  const auto it = processes_.find(pid);
  // An unknown pid gives no record; a known one always has a parent, which defaults to 1.
  if (it == processes_.end()) return std::nullopt;
  return it->second.parent;
}

std::optional<std::string> SimProcessTable::shortName(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  // Passed through `toValidUtf8` on each read; the stored value stays as the test gave it.
  return toValidUtf8(it->second.shortName);
}

std::optional<std::string> SimProcessTable::executablePath(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return toValidUtf8(it->second.executablePath);
}

}  // namespace platform::sim
