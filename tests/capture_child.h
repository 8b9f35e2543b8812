// Runs `capture` as a child process the way the desktop application does:
// frames on a pipe at standard output, events on a pipe at descriptor 3,
// diagnostics on a pipe at standard error, standard input a pipe the test
// holds open. A reader thread drains the three pipes as they fill, checks
// the frames with the inspector's stream check as they arrive, and keeps
// the event lines; the test waits for events, closes standard input, sends
// signals, and can stop reading the frames (keeping the pipe open) or close
// its end of the frame pipe.
//
// SIGPIPE is ignored in the child, as the desktop application's runtime
// does, and the signal mask is emptied.
//
// Threading: the test's thread calls the methods; the reader thread only
// fills the buffers, under the object's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/inspect/frame_stream.h"

namespace process_testing {

struct CaptureOutcome {
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  std::vector<nlohmann::json> events;
  std::string diagnostics;
  inspect::StreamReport frames;
  std::uint64_t frameBytes = 0;
  // Each track's samples, channels averaged, when the child keeps them.
  std::map<Track, std::vector<float>> samples;

  // The "ev" of each event, in order, without heartbeats and levels.
  std::vector<std::string> eventTypes() const;
  std::size_t count(const std::string& type) const;
  // The "frames-dropped" warnings, by track name.
  std::map<std::string, std::vector<nlohmann::json>> framesDropped() const;
};

// A machine for the simulated helper: a microphone at 44.1 kHz in
// 4096-frame buffers and speakers at 48 kHz stereo in 512-frame buffers,
// both playing tones; `extra` is merged in at the top level (permissions,
// timeline).
nlohmann::json toneMachine(const nlohmann::json& extra = nlohmann::json::object());

class CaptureChild {
 public:
  // `rate` is the capture rate the frames are checked at; `keepSamples`
  // keeps each track's samples in the outcome; the frame stream is also
  // written as it arrives to the file `framesCopy` names, when it names one.
  CaptureChild(const std::string& path, const std::vector<std::string>& arguments,
               double rate = 48000, bool keepSamples = false, const std::string& framesCopy = {});
  ~CaptureChild();  // kills a child that is still running
  CaptureChild(const CaptureChild&) = delete;
  CaptureChild& operator=(const CaptureChild&) = delete;

  using Predicate = std::function<bool(const std::vector<nlohmann::json>& events)>;
  // Waits until `done` holds for the events so far; false if the child
  // ended first or the real-time guard passed.
  bool waitFor(const Predicate& done, std::chrono::seconds guard = std::chrono::seconds(60));
  bool waitForEvent(const std::string& type, std::size_t times = 1);
  // Waits until `bytes` bytes of frames have arrived in all; false if the
  // child ended first or the guard passed.
  bool waitForFrameBytes(std::uint64_t bytes,
                         std::chrono::seconds guard = std::chrono::seconds(60));

  // What has arrived so far (the frames not yet checked to the end).
  CaptureOutcome outcomeSoFar();

  void closeStdin();
  void sendSignal(int signo);
  // Stops reading standard output; the pipe stays open and fills up.
  // Once a stop or resume returns, the reader thread follows it.
  void stopReadingFrames();
  void resumeReadingFrames();
  // Stops reading frames and returns once `time` of the child's clock has
  // passed (as its heartbeats tell it); false if the child ended first.
  // The frames stay unread until `resumeReadingFrames`.
  bool pauseFrames(std::chrono::seconds time);
  // Leaves the events unread for good, the pipe open; the child may then
  // end without the test seeing its last events. With `fill`, the pipe is
  // also filled to the brim at once (through the child's descriptor in
  // /proc), so the child's next event write finds it full.
  void stopReadingEvents(bool fill = false);
  // Closes the test's end of the frame pipe.
  void closeFrames();

  // Waits for the child to end (killing it after the guard) and returns
  // everything it wrote.
  CaptureOutcome wait(std::chrono::seconds guard = std::chrono::seconds(60));

  pid_t pid() const { return pid_; }

 private:
  void readLoop();
  void setReading(bool& flag, bool reading);
  // Wakes the reader thread and waits until it follows the settings.
  void changeSettings(std::unique_lock<std::mutex>& lock);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1, events_ = -1, err_ = -1;
  int wake_[2] = {-1, -1};  // tells the reader thread that a setting changed
  std::mutex lock_;
  std::condition_variable changed_;
  bool readFrames_ = true;
  bool readEvents_ = true;
  bool closeFrames_ = false;
  std::uint64_t settings_ = 0;  // changes of the settings above
  std::uint64_t followed_ = 0;  // the changes the reader thread follows
  bool eof_ = false;            // every pipe the reader reads has ended
  bool quit_ = false;           // the reader thread is to end
  std::string eventBuffer_;
  CaptureOutcome outcome_;
  std::unique_ptr<inspect::StreamCheck> check_;
  std::ofstream framesCopy_;
  std::thread reader_;
};

}  // namespace process_testing
