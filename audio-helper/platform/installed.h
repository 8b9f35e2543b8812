// The one process-wide implementation of a platform interface: installed
// once by `main` (the real platform) or per test by a fixture (the
// simulation), so the logic classes keep their plain constructors.
//
// Threading: install before the logic runs; readers on any thread get the
// implementation that was installed when they asked.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class Interface>
class Installed {
 public:
  static void install(std::shared_ptr<Interface> impl) {
    std::lock_guard<std::mutex> guard(slot().lock);
    slot().impl = std::move(impl);
  }

  // The installed implementation; a program that forgot to install one
  // stops with a message naming the interface.
  static Interface& get(const char* name) {
    std::shared_ptr<Interface> impl;
    {
      std::lock_guard<std::mutex> guard(slot().lock);
      impl = slot().impl;
    }
    if (!impl) {
      std::fprintf(stderr, "platform: no %s installed\n", name);
      std::abort();
    }
    return *impl;  // kept alive by the slot until the next install
  }

 private:
  struct Slot {
    std::mutex lock;
    std::shared_ptr<Interface> impl;
  };
  static Slot& slot() {
    static Slot s;
    return s;
  }
};

}  // namespace platform
