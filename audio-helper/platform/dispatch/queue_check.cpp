#include "audio-helper/platform/dispatch/queue_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dispatch {
namespace {

// Where the calling thread runs, for the message.
std::string describeCaller() {
  std::string where = "no queue (a thread of its own)";
  if (std::optional<std::string> label = currentQueueLabel()) {
    where = "the queue \"" + *label + "\"";
  } else if (gettid() == getpid()) {
    where = "the main thread, outside any queue";
  }
  return where;
}

}  // namespace

void assertOnQueue(const Queue& queue, const char* function) {
  if (!queue.isCurrent()) {
    std::fprintf(stderr, "queue check: %s() must run on the queue \"%s\", but runs on %s\n",
                 function, queue.label().c_str(), describeCaller().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace dispatch
