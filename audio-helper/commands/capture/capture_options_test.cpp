/*
 * Table-driven tests of CaptureOptions::parse and frameSamples. Each case gives the argument words
 * and either the expected fields, built from the defaults by `with` changing only what the case
 * sets, or nothing for a usage error. The loop compares every field and the derived frame size,
 * and a second table shared with the other commands checks `--exclude-pid`.
 */
#include "audio-helper/commands/capture/capture_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/cli/test_options.h"

namespace {

using Words = std::vector<std::string>;

using cli::ownAnd;

// The expected fields of a parsed `CaptureOptions`; only the ones a case
// sets differ from the defaults.
struct Capture {
  double rate = 48000;
  std::int64_t frameMs = 10;
  std::int32_t eventsFd = 3;
  std::string tapName = "System Audio";
  bool wantsMic = true;
  bool wantsSystem = true;
  // The set the parser yields when no `--exclude-pid` is given, as cli::ownAnd builds it.
  std::set<pid_t> excludedPIDs = ownAnd({});
  bool pauseMicWhenMuted = false;
  // 10 ms at 48000 Hz: 10 x 48000 / 1000 = 480.
  std::int64_t frameSamples = 480;
};

struct CaptureCase {
  const char* name;
  Words words;
  std::optional<Capture> expected;  // nothing: usage error
};

// Starts from the default expectation and lets the case's lambda change only its own fields.
Capture with(auto change) {
  Capture c;
  change(c);
  return c;
}

TEST(CaptureOptionsTest, ParsesTheCommandLine) {
  // Readable values out of range (rate below 8000 or above 192000, NaN, infinity, frame length
  // outside 1 to 100) are usage errors, while values the readers cannot read at all fall back to
  // the defaults.
  const std::vector<CaptureCase> cases = {
      {"defaults", {"capture"}, Capture{}},
      {"every option",
       {"capture", "--rate", "44100", "--frame-ms", "20", "--events-fd", "5", "--tracks", "mic",
        "--exclude-pid", "12", "--tap-name", "My Tap", "--pause-mic-when-muted"},
       with([](Capture& c) {
         c.rate = 44100;
         c.frameMs = 20;
         c.eventsFd = 5;
         c.wantsSystem = false;
         c.excludedPIDs = ownAnd({12});
         c.tapName = "My Tap";
         c.pauseMicWhenMuted = true;
         // 20 ms at 44100 Hz: 20 x 44100 / 1000 = 882.
         c.frameSamples = 882;
       })},
      // Rate and frame length.
      {"rate as a fraction", {"capture", "--rate", "44100.0"}, with([](Capture& c) {
         c.rate = 44100;
         c.frameSamples = 441;
       })},
      {"rate with an exponent", {"capture", "--rate", "4.41e4"}, with([](Capture& c) {
         c.rate = 44100;
         c.frameSamples = 441;
       })},
      {"rate with a plus sign", {"capture", "--rate", "+8000"}, with([](Capture& c) {
         c.rate = 8000;
         c.frameSamples = 80;
       })},
      {"rate in hexadecimal as strtod reads it",
       {"capture", "--rate", "0x3E80"},
       with([](Capture& c) {
         c.rate = 16000;
         c.frameSamples = 160;
       })},
      {"highest rate and longest frame",
       {"capture", "--rate", "192000", "--frame-ms", "100"},
       with([](Capture& c) {
         c.rate = 192000;
         c.frameMs = 100;
         c.frameSamples = 19200;
       })},
      {"44.1 samples round down",
       {"capture", "--rate", "44100", "--frame-ms", "1"},
       with([](Capture& c) {
         c.rate = 44100;
         c.frameMs = 1;
         c.frameSamples = 44;
       })},
      {"lowest rate, 1 ms", {"capture", "--rate", "8000", "--frame-ms", "1"}, with([](Capture& c) {
         c.rate = 8000;
         c.frameMs = 1;
         c.frameSamples = 8;
       })},
      {"x.5 samples round up",
       {"capture", "--rate", "8500", "--frame-ms", "1"},
       with([](Capture& c) {
         c.rate = 8500;
         c.frameMs = 1;
         c.frameSamples = 9;  // 8.5
       })},
      {"frame length with a plus sign", {"capture", "--frame-ms", "+7"}, with([](Capture& c) {
         c.frameMs = 7;
         // 7 ms at the default 48000 Hz gives 336.
         c.frameSamples = 336;
       })},
      {"rate too low", {"capture", "--rate", "4000"}, std::nullopt},
      {"rate just above the top", {"capture", "--rate", "192000.5"}, std::nullopt},
      {"rate not a number", {"capture", "--rate", "nan"}, std::nullopt},
      {"rate infinite", {"capture", "--rate", "inf"}, std::nullopt},
      {"rate overflowing", {"capture", "--rate", "1e999"}, std::nullopt},
      {"unreadable rate means the default", {"capture", "--rate", "abc"}, Capture{}},
      {"rate with leading space", {"capture", "--rate", " 44100"}, Capture{}},
      {"rate with a trailing character", {"capture", "--rate", "44100x"}, Capture{}},
      {"rate with a trailing space", {"capture", "--rate", "44100 "}, Capture{}},
      {"empty rate", {"capture", "--rate", ""}, Capture{}},
      {"rate with a comma for a point", {"capture", "--rate", "44100,5"}, Capture{}},
      {"frame length 0", {"capture", "--frame-ms", "0"}, std::nullopt},
      {"frame length 101", {"capture", "--frame-ms", "101"}, std::nullopt},
      {"negative frame length", {"capture", "--frame-ms", "-5"}, std::nullopt},
      {"frame length as a fraction", {"capture", "--frame-ms", "10.5"}, Capture{}},
      {"frame length beyond 64 bits", {"capture", "--frame-ms", "99999999999999999999"}, Capture{}},
      {"frame length in hexadecimal", {"capture", "--frame-ms", "0x10"}, Capture{}},
      {"frame length with two signs", {"capture", "--frame-ms", "+-5"}, Capture{}},
      {"frame length with a space", {"capture", "--frame-ms", " 5"}, Capture{}},
      {"a sign alone", {"capture", "--frame-ms", "-"}, Capture{}},
      // Reading option words.
      {"a value may look like an option",
       {"capture", "--rate", "--frame-ms", "20"},
       with([](Capture& c) {
         // The unreadable rate value "--frame-ms" leaves the default rate, yet the same word is
         // still found as the frame-length option, because each option is looked up on its own.
         c.frameMs = 20;
         c.frameSamples = 960;
       })},
      {"an option as the last word is absent", {"capture", "--frame-ms"}, Capture{}},
      {"the first occurrence wins", {"capture", "--events-fd", "3", "--events-fd", "5"}, Capture{}},
      {"the first occurrence wins even when unreadable",
       {"capture", "--frame-ms", "x", "--frame-ms", "20"},
       Capture{}},
      {"unknown words are ignored", {"capture", "--verbose", "extra", "--rate"}, Capture{}},
      {"the command word is not needed by the parser", {"--tap-name", "T"}, with([](Capture& c) {
         // The parser scans every word, so the command word at index 0 is not required.
         c.tapName = "T";
       })},
      {"the tap name is verbatim", {"capture", "--tap-name", " Über / Tap "}, with([](Capture& c) {
         // The tap name is kept byte for byte; only track pieces are trimmed.
         c.tapName = " Über / Tap ";
       })},
      // Tracks.
      {"system with spaces around it", {"capture", "--tracks", " system "}, with([](Capture& c) {
         // Surrounding spaces are trimmed, so " system " selects the system track alone.
         c.wantsMic = false;
       })},
      {"tabs and Unicode spaces are trimmed",
       {"capture", "--tracks", "\tmic\xC2\xA0,\xE3\x80\x80system\xE2\x80\x8A"},
       Capture{}},
      {"a line break is not trimmed", {"capture", "--tracks", "mic\n"}, std::nullopt},
      {"empty pieces are dropped", {"capture", "--tracks", ",,system,"}, with([](Capture& c) {
         // The empty pieces before and after the commas are dropped, leaving "system".
         c.wantsMic = false;
       })},
      {"unknown pieces are ignored", {"capture", "--tracks", "speakers,mic"}, with([](Capture& c) {
         // Unknown pieces are skipped while the known ones still count.
         c.wantsSystem = false;
       })},
      {"tracks in any order", {"capture", "--tracks", "system,mic"}, Capture{}},
      {"two commas", {"capture", "--tracks", ",,"}, std::nullopt},
      {"speakers", {"capture", "--tracks", "speakers"}, std::nullopt},
      {"empty tracks", {"capture", "--tracks", ""}, std::nullopt},
      {"tracks are case-sensitive", {"capture", "--tracks", "MIC"}, std::nullopt},
      {"tracks without a value means both", {"capture", "--tracks"}, Capture{}},
      // Descriptors.
      {"negative descriptor accepted", {"capture", "--events-fd", "-1"}, with([](Capture& c) {
         // The descriptor is not range-checked; any value that fits in 32 bits is accepted.
         c.eventsFd = -1;
       })},
      {"descriptor beyond 32 bits means the default",
       {"capture", "--events-fd", "4294967296"},
       Capture{}},
      {"the flag anywhere", {"--pause-mic-when-muted", "capture"}, with([](Capture& c) {
         // A flag is found at any position, index 0 included, but only as the exact word.
         c.pauseMicWhenMuted = true;
       })},
      {"the flag exactly",
       {"capture", "--pause-mic-when-muted=1", "--Pause-mic-when-muted"},
       Capture{}},
  };
  // ASSERT ends the test at the first case that succeeds or fails unexpectedly; SCOPED_TRACE names
  // that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = CaptureOptions::parse(c.words);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->rate, c.expected->rate);
    EXPECT_EQ(parsed->frameMs, c.expected->frameMs);
    EXPECT_EQ(parsed->eventsFd, c.expected->eventsFd);
    EXPECT_EQ(parsed->tapName, c.expected->tapName);
    EXPECT_EQ(parsed->wantsMic, c.expected->wantsMic);
    EXPECT_EQ(parsed->wantsSystem, c.expected->wantsSystem);
    EXPECT_EQ(parsed->excludedPIDs, c.expected->excludedPIDs);
    EXPECT_EQ(parsed->pauseMicWhenMuted, c.expected->pauseMicWhenMuted);
    EXPECT_EQ(parsed->frameSamples(), c.expected->frameSamples);
  }
}

// frameSamples is clamped to 1 even for values the parser would reject: 1 ms at 100 Hz gives 0.1,
// which rounds to 0.
TEST(CaptureOptionsTest, FrameSamplesIsAtLeastOne) {
  CaptureOptions options;
  options.rate = 100;
  options.frameMs = 1;
  EXPECT_EQ(options.frameSamples(), 1);  // 0.1 rounds to 0
  options.rate = 48000;
  options.frameMs = 0;
  EXPECT_EQ(options.frameSamples(), 1);
  options.frameMs = -10;
  EXPECT_EQ(options.frameSamples(), 1);
}

// `--exclude-pid` as every command reads it.
TEST(CaptureOptionsTest, ExcludesProcessesAsEveryCommandDoes) {
  // Each shared case is replayed after the "capture" word and must parse, with the excluded set as
  // the case expects.
  for (const auto& c : cli::excludedProcessesCases()) {
    SCOPED_TRACE(c.name);
    const auto parsed = CaptureOptions::parse(c.after("capture"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->excludedPIDs, c.excluded);
  }
}

}  // namespace
