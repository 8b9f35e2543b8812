// Follows the meeting application's mute button: once a second it reads the
// application's menu bar through Accessibility, finds the item that toggles
// the microphone (by its identifier, or by its Shift-Command-A shortcut) and
// tells the state from that item's title, in English or Russian. Changes of
// the state go to a callback.
//
// Threading: polls, the title check and `onChange` run on `queue`
// ("audio-helper.mute"); `state` and the logged titles are touched there
// only. `start` and `stop` may be called from any thread but the queue
// itself; the timer field has a leaf lock. `stop` waits for a poll under
// way, so no change is reported once it has returned. The timer holds the
// monitor weakly; create it with `std::make_shared`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/platform/accessibility.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

enum class MicMuteState { muted, unmuted, unknown };

class MuteMonitor : public std::enable_shared_from_this<MuteMonitor> {
 public:
  using OnChange = std::function<void(MicMuteState)>;

  MuteMonitor(std::shared_ptr<DiagnosticChannel> diag, OnChange onChange);
  ~MuteMonitor();
  MuteMonitor(const MuteMonitor&) = delete;
  MuteMonitor& operator=(const MuteMonitor&) = delete;

  // Starts polling at once and then every second; a second call does nothing.
  void start();
  // Stops polling and waits for a poll under way; safe when not running.
  void stop();

  // Item titles, lower-cased, shown while the user is muted / not muted.
  static const std::set<std::string>& mutedTitles();
  static const std::set<std::string>& unmutedTitles();

  static constexpr const char* kBundleIdentifier = "us.zoom.xos";
  static constexpr const char* kMuteItemIdentifier = "onMuteAudio:";
  static constexpr int kMaxDepth = 12;

 private:
  void poll();
  void apply(const std::optional<std::string>& title);
  static std::optional<std::string> readMuteItemTitle();
  static std::optional<std::string> findMuteItemTitle(const platform::AXElement& element,
                                                      int depth);
  static std::optional<std::string> string(const platform::AXElement& element,
                                           const std::string& attribute);

  const OnChange onChange;
  const std::shared_ptr<DiagnosticChannel> diag;
  const dispatch::QueuePtr queue;

  dispatch::Mutex timerLock;  // leaf
  std::shared_ptr<dispatch::TimerSource> timer GUARDED_BY(timerLock);

  // On queue only.
  MicMuteState state = MicMuteState::unknown;
  std::set<std::string> loggedUnknownTitles;
};
