// Watches the machine's default input and output devices while a capture
// runs: Core Audio property listeners on the system object (default device
// changes) and on each role's current default device (nominal rate,
// processor overload). It keeps what it knows of each role's device, moves
// its device listeners when a default device changes, counts overloads, and
// writes a few diagnostic lines about all this, throttled per kind (10 s) and
// capped per budget (20 lines), so a flapping device can never flood the
// channel. It never stops or changes the capture: every failure is reported
// once and otherwise ignored.
//
// Threading: `queue` runs start's body, every listener block, the summary
// timer and the listener removal posted by `stop`; the listener lists and
// the timer are touched only there. `lock` (a leaf lock) guards the stop
// flag, facts, overload counts, budgets and the failure flag; it is never
// held across a Core Audio call or a line write, except that `stop` takes
// the overload budget under it. `start`, `stop`, `knownInputRate` and
// `knownOutputSummary` may be called from any thread (`stop` not from
// `queue` itself waiting on it: it does not wait). Listener blocks and the
// timer hold the watch weakly; create it with `std::make_shared`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/hal.h"

class DeviceWatch : public std::enable_shared_from_this<DeviceWatch> {
 public:
  enum class Role { input, output };
  enum class Budget { events, overload };

  // What is known of one role's default device.
  struct Facts {
    std::uint32_t deviceID = 0;
    std::string transport;                 // transport class word
    std::optional<std::int64_t> rateHz;    // nominal rate
    std::optional<std::int64_t> channels;  // output channels (output role only)
  };

  // One registered property listener, with the very block registered.
  struct Listener {
    std::uint32_t object = 0;
    platform::AudioObjectPropertyAddress address;
    platform::AudioObjectPropertyListenerBlock block;
  };

  explicit DeviceWatch(std::shared_ptr<DiagnosticChannel> diag);

  // Returns at once; listeners, facts, the summary timer and the start line
  // follow on `queue`.
  void start();
  // Sets the stop flag and writes the final overload line at once; removes
  // the listeners and the timer on `queue` afterwards.
  void stop();

  // The known nominal rate of `device` when it is the watched input device:
  // the rate in decimal, or "?" when unknown; otherwise empty.
  std::optional<std::string> knownInputRate(std::uint32_t device) const;
  // "output=<class> outputRate=<rate|?> outputChannels=<n|?>" when the
  // default output is known; otherwise empty.
  std::optional<std::string> knownOutputSummary() const;

  static const char* roleName(Role role);

  // The line that ends a budget.
  static constexpr const char* kCapSuffix = " (потолок строк этого вида, дальше молчу)";

 private:
  void attach(Role role, std::optional<std::uint32_t> device, std::vector<std::string>& failures);
  void addSystemListener(Role role, std::vector<std::string>& failures);
  std::optional<Listener> addDeviceListener(std::uint32_t device,
                                            platform::AudioObjectPropertySelector selector,
                                            const std::string& label,
                                            platform::AudioObjectPropertyListenerFunction fn,
                                            std::vector<std::string>& failures);
  void startSummaryTimer();
  void reportFailures(const std::vector<std::string>& failures);
  void emit(const std::string& key, Budget budget, const std::string& message);
  bool takeBudgetLocked(Budget budget) REQUIRES(lock);

  void defaultDeviceChanged(Role role);
  void rateChanged(Role role, std::uint32_t device);
  void overloaded(Role role);
  void summaryTick();
  void removeListeners();

  const std::shared_ptr<DiagnosticChannel> diag;
  const dispatch::QueuePtr queue;
  // Touched only on `queue` (checked by ASSERT_ON_QUEUE).
  std::vector<Listener> systemListeners;
  std::map<Role, std::vector<Listener>> deviceListeners;
  std::shared_ptr<dispatch::TimerSource> summaryTimer;

  mutable dispatch::Mutex lock;
  bool stopped GUARDED_BY(lock) = false;
  std::map<Role, Facts> facts GUARDED_BY(lock);
  std::map<Role, std::int64_t> overloads GUARDED_BY(lock);
  std::uint64_t lastSummaryAt GUARDED_BY(lock);
  std::map<Budget, std::int64_t> linesLeft GUARDED_BY(lock);
  bool registrationFailureLogged GUARDED_BY(lock) = false;
  // Constants.
  const std::chrono::seconds lineInterval{10};
  const std::chrono::seconds summaryInterval{60};
};
