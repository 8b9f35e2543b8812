// ostrel-inspect on corrupt input, as a user runs it: every case is a
// format fault (exit status 1, the verdict printed), the output folder is
// made when missing, and nothing in the input makes it write more than the
// input's own samples.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_runner.h"

namespace process_testing {
namespace {

namespace fs = std::filesystem;

const std::string kInspect = OSTREL_INSPECT_PATH;

// One frame laid out byte by byte: "OAF1", track, flags, two reserved
// bytes, pts (ns), nframes, then nframes x channels float samples.
std::string frame(std::uint8_t track, std::uint64_t pts, std::uint32_t nframes = 480) {
  std::string b = {'O', 'A', 'F', '1', static_cast<char>(track), 0, 0, 0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(pts >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(nframes >> (8 * i)));
  const float sample = 0.25f;
  for (std::uint32_t i = 0; i < nframes * (track == 1 ? 2u : 1u); ++i) {
    b.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  return b;
}

// Bytes the files under `dir` take on disk (holes take none).
std::uintmax_t diskBytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) bytes += std::uintmax_t(st.st_blocks) * 512;
  }
  return bytes;
}

const std::string kReady = R"({"ev":"ready","rate":48000,"micDevice":"m","systemDevice":"s"})";

struct CorruptCase {
  const char* name;
  std::string frames;
  std::string events;
  const char* says;  // in the printed verdict
};

TEST(InspectProcessTest, CorruptInputIsAFaultWithBoundedOutput) {
  const fs::path dir = fs::temp_directory_path() / ("inspect-" + std::to_string(::getpid()));
  const std::string good = frame(0, 0) + frame(1, 0);
  const std::vector<CorruptCase> cases = {
      {"a pts of 1e15 ns", frame(0, 0) + frame(0, 1'000'000'000'000'000), kReady,
       "position beyond a day"},
      {"a first pts of 1e15 ns", frame(1, 1'000'000'000'000'000), kReady, "position beyond a day"},
      {"a ready rate of -48000", good, R"({"ev":"ready","rate":-48000})", "line 1"},
      {"a ready rate of 1e300", good, R"({"ev":"ready","rate":1e300})", "line 1"},
      {"a code that is not a text", good, kReady + "\n" + R"({"ev":"warning","code":7})", "line 2"},
      {"a track that is not a text", good, kReady + "\n" + R"({"ev":"source-lost","track":1})",
       "line 2"},
      {"events that are not JSON", good, "garbage\n", "line 1: not JSON"},
      {"a bad magic", good + "XAF1" + good.substr(4), kReady, "bad magic"},
      {"random bytes", std::string(4096, '\x9c'), kReady, "bad magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "frames.bin", std::ios::binary) << c.frames;
    std::ofstream(dir / "events.jsonl") << c.events << "\n";
    // The output folder does not exist yet.
    const fs::path out = dir / "out" / "nested";
    const auto result =
        runProcess(kInspect, {dir / "frames.bin", dir / "events.jsonl", "--out", out});
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.out.find("format: broken"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_LT(diskBytes(out), 1u << 20);
  }
  fs::remove_all(dir);
}

TEST(InspectProcessTest, AFolderOrAnUnreadableRateIsAFileOrUsageError) {
  const fs::path dir = fs::temp_directory_path() / ("inspect-u-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "frames.bin", std::ios::binary) << frame(0, 0);
  const std::vector<std::vector<std::string>> cases = {
      {dir / "frames.bin", dir},
      {dir / "frames.bin", dir / "missing.jsonl"},
      {dir / "frames.bin", dir / "frames.bin", "--rate", "-48000"},
      {dir / "frames.bin", dir / "frames.bin", "--rate", "1e300"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[1] + (words.size() > 2 ? " " + words[3] : ""));
    const auto result = runProcess(kInspect, words);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out.find("format: ok"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace process_testing
