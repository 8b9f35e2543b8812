// Feeds arbitrary command lines to the three option parsers and checks what
// every accepted result must satisfy. Words are separated by NUL or line
// feed bytes, so a word may hold spaces and any other byte.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio-helper/commands/capture/capture_options.h"
#include "audio-helper/commands/probe-system-audio/probe_options.h"
#include "audio-helper/commands/sessions/evidence_options.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> splitWords(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n') {
      words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  return words;
}

bool has(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// How many words equal `word`: an upper bound for the values of a repeated
// option.
std::size_t count(const std::vector<std::string>& words, const char* word) {
  return static_cast<std::size_t>(std::count(words.begin(), words.end(), word));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = splitWords(data, size);
  const pid_t self = getpid();

  if (const auto capture = CaptureOptions::parse(words)) {
    check(capture->rate >= 8000 && capture->rate <= 192000);
    check(capture->frameMs >= 1 && capture->frameMs <= 100);
    const std::int64_t samples = capture->frameSamples();
    check(samples >= 8 && samples <= 19200);
    check(capture->wantsMic || capture->wantsSystem);
    check(capture->excludedPIDs.count(self) == 1);
    check(capture->excludedPIDs.size() <= count(words, "--exclude-pid") + 1);
    check(capture->pauseMicWhenMuted == has(words, "--pause-mic-when-muted"));
    if (!has(words, "--rate")) check(capture->rate == 48000);
    if (!has(words, "--tap-name")) check(capture->tapName == "System Audio");
  } else {
    // Only an out-of-range value or a tracks value naming neither track is
    // refused, and each of those needs its option word.
    check(has(words, "--rate") || has(words, "--frame-ms") || has(words, "--tracks"));
  }

  const auto evidence = EvidenceOptions::parse(words);
  check(evidence.has_value());
  check(evidence->intervalMs >= 250 && evidence->intervalMs <= 60000);
  check(evidence->excludedPIDs.count(self) == 1);
  check(evidence->tabHosts.size() <= count(words, "--tab-host"));

  if (const auto probe = ProbeOptions::parse(words)) {
    check(probe->holdMs >= 0 && probe->holdMs <= 5000);
    check(probe->excludedPIDs.count(self) == 1);
    if (!has(words, "--events-fd")) check(probe->eventsFd == 1);
  } else {
    check(has(words, "--hold-ms"));
  }

  // Parsing is a pure function of the words.
  const auto again = CaptureOptions::parse(words);
  const auto first = CaptureOptions::parse(words);
  check(again.has_value() == first.has_value());
  if (again)
    check(again->frameSamples() == first->frameSamples() && again->tapName == first->tapName);
  return 0;
}
