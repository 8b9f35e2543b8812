/*
 * Implements the mute monitor's polling. A timer on the monitor's serial queue calls poll once a
 * second. When the process is trusted, poll reads the mute item's title from the first running
 * instance of the meeting application, searching its menu bar depth first. apply trims and
 * lower-cases that title and maps it to muted, unmuted or unknown. Only changes of state reach
 * onChange, and each unfamiliar title is logged once per monitor.
 */
#include "audio-helper/sources/mute/mute_monitor.h"

#include <chrono>
#include <utility>

#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/utf8.h"
#include "audio-helper/platform/workspace.h"

namespace {

// White space and line breaks as the platform's string trimming knows them.
bool isWhitespace(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without leading and trailing white space and line breaks.
std::string trimmed(const std::string& text) {
  // begin stays npos until a non-white-space scalar is seen, and end is one past the last such
  // scalar. For "  Unmute Audio\n" begin is 2 and end is 14, giving the 12 bytes "Unmute Audio".
  // An empty or all-white-space text gives an empty string.
  std::size_t begin = std::string::npos;
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto scalar = utf8::decodeAt(text, at);
    // A byte that does not decode counts as a one-byte scalar that is not white space, so it is
    // kept and scanning moves on by one byte.
    const std::size_t length = scalar ? scalar->length : 1;
    if (!scalar || !isWhitespace(scalar->value)) {
      if (begin == std::string::npos) begin = at;
      end = at + length;
    }
    at += length;
  }
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

}  // namespace

MuteMonitor::MuteMonitor(std::shared_ptr<DiagnosticChannel> diag, OnChange onChange)
    : onChange(std::move(onChange)),
      diag(std::move(diag)),
      queue(dispatch::makeSerialQueue("audio-helper.mute", dispatch::Qos::utility)) {}

MuteMonitor::~MuteMonitor() {
  dispatch::MutexLock guard(timerLock);
  if (timer) timer->cancel();
}

const std::set<std::string>& MuteMonitor::mutedTitles() {
  static const std::set<std::string> titles{"unmute audio", "включить звук"};
  return titles;
}

const std::set<std::string>& MuteMonitor::unmutedTitles() {
  static const std::set<std::string> titles{"mute audio", "выключить звук"};
  return titles;
}

void MuteMonitor::start() {
  dispatch::MutexLock guard(timerLock);
  if (timer) return;
  // Missing trust is only logged here. The timer still starts, and every poll reports unknown
  // until trust is granted.
  if (!platform::accessibility().isProcessTrusted()) {
    diag->log(
        "mute-детект: нет разрешения Accessibility — состояние всегда unknown, микрофон пишется");
  }
  timer = dispatch::makeTimerSource(queue);
  timer->setHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->poll();
  });
  timer->schedule(dispatch::now(), std::chrono::milliseconds(1000), std::chrono::nanoseconds(0));
  timer->resume();
}

void MuteMonitor::stop() {
  std::shared_ptr<dispatch::TimerSource> stopped;
  {
    dispatch::MutexLock guard(timerLock);
    // The timer leaves the field under the lock but is silenced and cancelled outside it, so the
    // leaf lock is never held while waiting on the queue below.
    stopped = std::move(timer);
    timer.reset();
  }
  if (stopped) {
    stopped->setHandler([] {});
    stopped->cancel();
    // A poll already running finishes before `stop` returns, so nothing is
    // reported after it.
    if (!queue->isCurrent()) queue->sync([] {});
  }
}

void MuteMonitor::poll() {
  ASSERT_ON_QUEUE(queue);
  std::optional<std::string> title;
  if (platform::accessibility().isProcessTrusted()) title = readMuteItemTitle();
  apply(title);
}

std::optional<std::string> MuteMonitor::readMuteItemTitle() {
  std::optional<std::string> title;
  for (const platform::RunningApplication& app : platform::workspace().runningApplications()) {
    if (app.bundleIdentifier != kBundleIdentifier) continue;
    const platform::AXElement application = platform::accessibility().createApplication(app.pid);
    const platform::AXElement menuBar =
        platform::axElement(platform::axAttribute(application, "AXMenuBar"));
    if (menuBar) title = findMuteItemTitle(menuBar, 0);
    // Only the first instance whose bundle identifier matches is examined. If that instance has no
    // menu bar there is no title, even when a later instance has one.
    break;  // the first running instance only
  }
  return title;
}

std::optional<std::string> MuteMonitor::findMuteItemTitle(const platform::AXElement& element,
                                                          int depth) {
  // The menu bar is at depth 0, so elements at depth 13 or deeper are not read. A menu item
  // matches by its identifier, or by the character A with modifiers exactly 1 (Shift-Command-A, as
  // the header says); plain Command-A has 0. A match returns its title at once, even when the
  // title is absent. The children of any other element are still searched, and the first match in
  // child order wins.
  if (depth > kMaxDepth) return std::nullopt;
  if (string(element, "AXRole") == "AXMenuItem") {
    if (string(element, "AXIdentifier") == kMuteItemIdentifier) return string(element, "AXTitle");
    const auto modifiers =
        platform::axNumber(platform::axAttribute(element, "AXMenuItemCmdModifiers"));
    if (string(element, "AXMenuItemCmdChar") == "A" && modifiers &&
        modifiers->exactInteger() == 1) {
      return string(element, "AXTitle");
    }
  }
  std::optional<std::string> found;
  for (const platform::AXElement& child :
       platform::axElements(platform::axAttribute(element, "AXChildren"))) {
    found = findMuteItemTitle(child, depth + 1);
    if (found) break;
  }
  return found;
}

std::optional<std::string> MuteMonitor::string(const platform::AXElement& element,
                                               const std::string& attribute) {
  return platform::axString(platform::axAttribute(element, attribute));
}

void MuteMonitor::apply(const std::optional<std::string>& title) {
  ASSERT_ON_QUEUE(queue);
  MicMuteState next = MicMuteState::unknown;
  if (platform::accessibility().isProcessTrusted() && title) {
    // Trust is checked again because it can be withdrawn after poll has read the title. Trimming
    // and lower-casing let "  Unmute Audio\n" match "unmute audio".
    const std::string t = utf8::lowercased(trimmed(*title));
    if (mutedTitles().count(t) > 0) {
      next = MicMuteState::muted;
    } else if (unmutedTitles().count(t) > 0) {
      next = MicMuteState::unmuted;
    } else if (!t.empty() && loggedUnknownTitles.insert(t).second) {
      diag->log("mute-детект: незнакомый заголовок пункта Zoom «" + t + "» — добавь локаль");
    }
  }
  // state starts as unknown, so polls that yield unknown before any other state report nothing.
  if (next != state) {
    state = next;
    onChange(next);
  }
}
