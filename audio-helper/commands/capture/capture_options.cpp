/*
 * Reads capture's options from the whole argument array through the shared cli readers, fills in
 * defaults for absent or unreadable values, and rejects out-of-range rate, frame length or track
 * choices with an empty result. frameSamples derives the samples per frame from rate and frame
 * length.
 */
#include "audio-helper/commands/capture/capture_options.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "audio-helper/cli/options.h"

std::int64_t CaptureOptions::frameSamples() const {
  // For example 1 ms at 8500 Hz gives 8.5, which rounds to 9; 10 ms at 44100 Hz gives 441.
  const double samples = std::round(static_cast<double>(frameMs) * rate / 1000.0);
  // Written as a negated comparison so that NaN, like anything below 1, gives 1.
  if (!(samples >= 1)) return 1;
  // Values past the int64 range are clamped before the cast, which would otherwise overflow.
  if (samples >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(samples);
}

std::optional<CaptureOptions> CaptureOptions::parse(const std::vector<std::string>& arguments) {
  CaptureOptions options;
  options.rate = cli::doubleOption(arguments, "--rate").value_or(48000);
  options.frameMs = cli::integerOption(arguments, "--frame-ms").value_or(10);
  // The negated range test also rejects NaN; infinite rates fall outside the range.
  if (!(options.rate >= 8000 && options.rate <= 192000)) return std::nullopt;
  if (options.frameMs < 1 || options.frameMs > 100) return std::nullopt;

  // A `--tracks` with no value reads as absent, so it means both tracks.
  const std::string tracks = cli::value(arguments, "--tracks").value_or("mic,system");
  options.wantsMic = false;
  options.wantsSystem = false;
  std::string_view rest = tracks;
  // Splits on commas and trims each piece; only exact, case-sensitive "mic" and "system" count, so
  // empty and unknown pieces do nothing.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = cli::trimmed(rest.substr(0, comma));
    if (piece == "mic") options.wantsMic = true;
    if (piece == "system") options.wantsSystem = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A track list naming neither track is a usage error.
  if (!options.wantsMic && !options.wantsSystem) return std::nullopt;

  options.excludedPIDs = cli::excludedProcesses(arguments);
  options.eventsFd = cli::int32Option(arguments, "--events-fd").value_or(3);
  options.tapName = cli::value(arguments, "--tap-name").value_or("System Audio");
  options.pauseMicWhenMuted = cli::flag(arguments, "--pause-mic-when-muted");
  return options;
}
