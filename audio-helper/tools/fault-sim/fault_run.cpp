#include "audio-helper/tools/fault-sim/fault_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio-helper/tools/fault-sim/child_run.h"
#include "audio-helper/tools/fault-sim/run_facts.h"
#include "audio-helper/tools/fault-sim/scenario_draw.h"

namespace fault_sim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Run {
  ChildOutput output;
  json records;
  std::vector<Violation> frameViolations;
  std::string frames;  // kept only to compare two runs
};

json readJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  json doc = json::parse(in, nullptr, false);
  return doc.is_discarded() ? json(nullptr) : doc;
}

// A scratch directory of its own for one run.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-fault-sim.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The frame reader's pauses of a scenario, each placed at the byte of the
// frame stream that its virtual moment falls on (headers left out: close
// enough for a pause meant to land around a moment).
std::vector<ReaderPause> readerPauses(const json& scenario) {
  const RunFacts facts = runFacts(scenario);
  const double channels = (facts.wantsMic ? 1 : 0) + (facts.wantsSystem ? 2 : 0);
  const double bytesPerMs = facts.rate * channels * sizeof(float) / 1000;
  std::vector<ReaderPause> pauses;
  for (const json& p :
       scenario.value("faultSim", json::object()).value("readerPauses", json::array())) {
    pauses.push_back({std::uint64_t(p.value("atMs", 0.0) * bytesPerMs),
                      std::chrono::milliseconds(p.value("pauseMs", 0)), p.value("slowReads", 0),
                      std::chrono::milliseconds(p.value("helperPauseMs", 0)),
                      p.value("forGood", false)});
  }
  return pauses;
}

Run runOnce(const json& scenario, const std::string& sim, bool keepFrames) {
  ScratchDir dir;
  const fs::path scenarioFile = dir.path() / "scenario.json";
  const fs::path recordsFile = dir.path() / "records.json";
  std::ofstream(scenarioFile) << scenario.dump(2) << "\n";
  std::vector<std::string> words = {"--sim-clock",   "virtual",   "--sim-scenario", scenarioFile,
                                    "--sim-records", recordsFile, "capture"};
  for (auto& w : helperArguments(scenario)) words.push_back(std::move(w));
  const double minutes = scenario.value("faultSim", json::object()).value("minutes", 10.0);
  const auto guard = std::chrono::seconds(60 + std::int64_t(minutes * 60));
  Run run;
  FrameCheck frames(scenario, keepFrames);
  run.output = runChild(
      sim, words, guard, [&](std::string_view bytes) { frames.feed(bytes); },
      readerPauses(scenario));
  run.records = readJson(recordsFile);
  run.frameViolations = frames.finish(run.records, run.output.events);
  run.frames = frames.kept();
  return run;
}

std::optional<Violation> compareRuns(const Run& a, const Run& b) {
  std::string differs;
  // Which frames a full spool drops depends on when the reader, a real
  // process, reads again; runs that dropped none must match byte for byte.
  const auto dropped = [](const Run& run) {
    return run.output.events.find(R"("code":"frames-dropped")") != std::string::npos;
  };
  const bool compareStreams = !dropped(a) && !dropped(b);
  // A frame reader that closes its pipe at an instant of the helper's clock
  // has taken what the spool's writer, a real thread, had written by then:
  // the two streams may end at different frames, but the shorter one must
  // be the start of the longer.
  const auto closed = [](const Run& run) {
    return run.output.diagnostics.find("frame pipe closed by the reader") != std::string::npos;
  };
  const auto startOf = [](const std::string& shorter, const std::string& longer) {
    return shorter.size() <= longer.size() && longer.compare(0, shorter.size(), shorter) == 0;
  };
  if (compareStreams) {
    const bool same = closed(a) || closed(b)
                          ? startOf(a.frames, b.frames) || startOf(b.frames, a.frames)
                          : a.frames == b.frames;
    if (!same) differs += " frames";
  }
  // In virtual time every job runs on one executor in a fixed order, so the
  // event lines come out byte for byte the same.
  if (compareStreams && a.output.events != b.output.events) differs += " events";
  if (a.output.exitStatus != b.output.exitStatus) differs += " exit status";
  if (a.records != b.records) differs += " platform records";
  if (differs.empty()) return std::nullopt;
  return Violation{"deterministic", "a second run differs in" + differs};
}

CaseResult runCase(const Case& c, const std::string& sim, bool twice) {
  CaseResult result;
  const Run run = runOnce(c.scenario, sim, twice);
  result.violations = run.frameViolations;
  for (auto& v : checkRun(c.scenario, run.output, run.records))
    result.violations.push_back(std::move(v));
  if (run.records.is_object()) {
    result.virtualNs = run.records.value("endedAt", std::uint64_t(0)) -
                       run.records.value("startedAt", std::uint64_t(0));
  }
  if (twice) {
    if (auto v = compareRuns(run, runOnce(c.scenario, sim, true))) result.violations.push_back(*v);
  }
  return result;
}

}  // namespace

Case Case::fromFile(const std::string& path) {
  const json scenario = readJson(path);
  if (!scenario.is_object()) throw std::runtime_error("cannot read the scenario " + path);
  return {path, scenario, fs::path(path).filename().string()};
}

namespace {

// Counts finished cases and, every hundredth of them, writes how far the
// run has come.
class Progress {
 public:
  Progress(std::size_t total, std::ostream* out) : total_(total), out_(out) {}
  void done(const CaseResult& result) {
    const std::lock_guard lock(mutex_);
    ++done_;
    violations_ += result.violations.size();
    if (!out_ || done_ * 100 / total_ == (done_ - 1) * 100 / total_) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
    *out_ << "progress: " << done_ << "/" << total_ << " runs, " << violations_ << " violations, "
          << seconds.count() << " s" << std::endl;
  }

 private:
  const std::size_t total_;
  std::ostream* const out_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::size_t done_ = 0, violations_ = 0;
};

}  // namespace

std::vector<CaseResult> runCases(const std::vector<Case>& cases, const std::string& sim,
                                 unsigned jobs, bool twice, std::ostream* progress) {
  std::vector<CaseResult> results(cases.size());
  std::atomic<std::size_t> next{0};
  Progress counter(cases.size(), progress);
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        results[i] = runCase(cases[i], sim, twice);
        counter.done(results[i]);
      }
    });
  }
  for (auto& w : workers) w.join();
  return results;
}

std::size_t report(const std::vector<Case>& cases, const std::vector<CaseResult>& results,
                   const std::string& outDir, std::ostream& out) {
  std::size_t violations = 0;
  std::uint64_t virtualNs = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    virtualNs += results[i].virtualNs;
    if (results[i].violations.empty()) continue;
    fs::create_directories(outDir);
    const fs::path file = fs::path(outDir) / cases[i].fileName;
    if (!fs::exists(file)) std::ofstream(file) << cases[i].scenario.dump(2) << "\n";
    for (const auto& v : results[i].violations) {
      out << cases[i].name << ": " << v.invariant << ": " << v.detail << " (" << file.string()
          << ")\n";
      ++violations;
    }
  }
  out << "virtual time covered: " << virtualNs / 1'000'000'000 << " s (" << std::fixed
      << std::setprecision(1) << double(virtualNs) / 3.6e12 << " h)\n";
  return violations;
}

}  // namespace fault_sim
