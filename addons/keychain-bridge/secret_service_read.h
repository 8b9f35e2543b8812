#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// One read of a password from the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret: the item whose attributes "service" and "account" match,
// whatever schema stored it.
//
// Each read is made to outlive what the bus and the daemon do to it:
// - the bus can never end the process: libsecret always talks over the
//   process's shared session connection, which GDBus makes to raise SIGTERM
//   when the bus drops it; the read turns that off before libsecret gets the
//   connection, and a lost connection is an error of the read using it;
// - a keyring daemon or a session bus that restarted is found again by the
//   next read: each read makes its own service object (libsecret's cached
//   one stays bound to the daemon it first met), and GDBus makes a new
//   shared connection once the old one is closed and let go;
// - the whole read (connect, open a session, search, fetch) gives up after
//   `bound` with an error instead of waiting on a frozen daemon.
// A locked item is reported as such: the read never unlocks, since an
// unlock prompt waits for the user far longer than the bound.
//
// Threading: any thread, and several at once: a read runs on a GLib main
// context of its own, made the thread's default for the read, and shares
// nothing with other reads.
namespace keychain::secret_service {

// How long one read may take before it gives up.
inline constexpr std::chrono::milliseconds kReadBound{5000};

// The longest service or account text that a search can carry. D-Bus
// limits an array to 64 MiB, and both texts travel in one array of
// attributes; each may have half of it, less room for the attribute names.
inline constexpr size_t kMaxAttributeBytes = (size_t{1} << 25) - 32;

struct ReadResult {
  enum class Kind { found, missing, failed };
  Kind kind = Kind::missing;
  std::string secret;  // found: the item's data
  // failed: the GLib error domain's name (static text), its code, and the
  // error's text as valid UTF-8.
  const char* domain = "";
  int32_t code = 0;
  std::string text;
};

// The password stored for service and account, both valid UTF-8 without a
// NUL and at most kMaxAttributeBytes long.
ReadResult readPassword(const std::string& service, const std::string& account,
                        std::chrono::milliseconds bound = kReadBound);

}  // namespace keychain::secret_service
