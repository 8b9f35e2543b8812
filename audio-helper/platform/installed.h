// The one process-wide implementation of a platform interface: installed
// once by `main` (the real platform) or per test by a fixture (the
// simulation), so the logic classes keep their plain constructors.
//
// Lifetime: an implementation, once installed, lives until the process ends,
// even after another one replaces it. So the reference `get` returns stays
// valid for good: a job that fetched the HAL a moment before a test swapped
// in another one finishes its call on the old one instead of on freed
// memory. Installs are rare (once per program, a few per test), so what they
// keep is small.
//
// Threading: `install` and `current` from any thread, under a leaf lock;
// `get` from any thread without a lock (one atomic read). A reader sees the
// implementation installed when it asked.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "audio-helper/platform/dispatch/mutex.h"

namespace platform {

template <class Interface>
class Installed {
 public:
  // Makes `impl` the implementation (null: none) and keeps it alive until the
  // process ends.
  static void install(std::shared_ptr<Interface> impl) {
    Slot& s = slot();
    dispatch::MutexLock guard(s.lock);
    s.impl.store(impl.get(), std::memory_order_release);
    s.current = impl;
    if (impl) s.kept.push_back(std::move(impl));
  }

  // The installed implementation; a program that forgot to install one
  // stops with a message naming the interface.
  static Interface& get(const char* name) {
    Interface* impl = slot().impl.load(std::memory_order_acquire);
    if (impl == nullptr) {
      std::fprintf(stderr, "platform: no %s installed\n", name);
      std::abort();
    }
    return *impl;
  }

  // The installed implementation (null when none), for code that puts it
  // back later.
  static std::shared_ptr<Interface> current() {
    Slot& s = slot();
    dispatch::MutexLock guard(s.lock);
    return s.current;
  }

 private:
  struct Slot {
    dispatch::Mutex lock;
    std::atomic<Interface*> impl{nullptr};
    std::shared_ptr<Interface> current GUARDED_BY(lock);
    std::vector<std::shared_ptr<Interface>> kept GUARDED_BY(lock);  // every one installed
  };
  static Slot& slot() {
    static Slot* s = new Slot();  // never destroyed: jobs may still read it during exit
    return *s;
  }
};

}  // namespace platform
