#include "audio-helper/platform/linux/pulse/mirror.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio-helper/platform/linux/pulse/testing/gathered.h"

#include "audio-helper/platform/linux/pulse/testing/gathered.h"

namespace platform::linux_os::pulse {
namespace {

using namespace std::chrono_literals;

TEST(PulseMirror, AMissingServerIsAnAnswerNotAWait) {
  // No server listens there: the first attempt ends in a refusal, and the
  // wait ends with it (a wait for the whole hour would time the test out).
  setenv("PULSE_SERVER", "unix:/nonexistent/ostrel-no-server", 1);
  std::vector<std::string> notes;
  auto mirror =
      Mirror::start([&](const std::string&, const std::string& line) { notes.push_back(line); });
  ASSERT_TRUE(mirror);
  EXPECT_FALSE(mirror->waitForFirstAnswer(1h));
  EXPECT_FALSE(mirror->world()->connected);
  // No server is not a failure worth a diagnostic line (the helper says
  // there is none where it matters); the notes run on the mirror's queue.
  mirror->queue()->sync([&] { EXPECT_TRUE(notes.empty()) << notes.front(); });
  unsetenv("PULSE_SERVER");
}

// A server that hangs: its socket takes connections (into the backlog) and
// nothing ever answers them, as a stopped or dying server's does.
class HungServer {
 public:
  HungServer() {
    char dir[] = "/tmp/ostrel-hung-XXXXXX";
    if (mkdtemp(dir)) directory_ = dir;
    const std::string path = directory_ + "/native";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  }
  ~HungServer() {
    unsetenv("PULSE_SERVER");
    if (fd_ >= 0) close(fd_);
    unlink((directory_ + "/native").c_str());
    rmdir(directory_.c_str());
  }
  bool listening() const { return fd_ >= 0; }
  // Takes one connection attempt off the backlog (waiting for it up to
  // `patience`); false when none came.
  bool takeAttempt(std::chrono::milliseconds patience) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, int(patience.count())) != 1) return false;
    const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) close(connection);
    return connection >= 0;
  }

 private:
  std::string directory_;
  int fd_ = -1;
};

TEST(PulseMirror, AHungServerIsAbandonedAndTriedAgain) {
  // Unbounded, the first attempt would wait on the hung server for ever and
  // no later attempt would be made; the wait below would time the test out.
  HungServer server;
  ASSERT_TRUE(server.listening());
  testing::Gathered<std::string> noted;
  auto mirror = Mirror::start([&](const std::string& key, const std::string& line) {
    noted.update([&](std::string& n) { n = key + ": " + line; });
  });
  ASSERT_TRUE(mirror);
  EXPECT_FALSE(mirror->waitForFirstAnswer(1h));
  EXPECT_FALSE(mirror->world()->connected);
  EXPECT_TRUE(noted.waitFor([](const std::string& n) { return !n.empty(); }));
  EXPECT_EQ(noted.get(),
            "pulse-connection: sound server connection ended: the sound server did not answer in "
            "time");
  const auto patience = Connection::kConnectTimeout + Connection::kRetryInterval + 10s;
  EXPECT_TRUE(server.takeAttempt(patience));
  EXPECT_TRUE(server.takeAttempt(patience)) << "the abandoned attempt was not followed by another";
  // The mirror lets go of an attempt under way at once.
  mirror.reset();
}

}  // namespace
}  // namespace platform::linux_os::pulse
