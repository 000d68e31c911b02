#pragma once

// A private Secret Service for tests: a D-Bus session bus of its own with an
// unlocked gnome-keyring on it (scripts/private-keyring), and a bare bus with
// no service at all. Both are stopped by their recorded pids on destruction.
//
// libsecret (through GDBus) connects to the session bus once per process and
// keeps that connection, so a test process talks to one bus: call
// use_in_this_process() before the first libsecret call. ctest runs every
// test case in a process of its own.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qv_testing/process.hpp"

namespace qv_testing {

class PrivateKeyring {
 public:
  // Runs `private-keyring start DIR` (the script named by QV_PRIVATE_KEYRING,
  // else scripts/private-keyring of the source tree) in a fresh folder. The
  // error carries the script's diagnostics.
  static tl::expected<std::unique_ptr<PrivateKeyring>, std::string> start();
  ~PrivateKeyring();  // `private-keyring stop DIR`, then the folder is removed
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_; }
  // The gnome-keyring-daemon's pid (to freeze it with SIGSTOP, as a Secret
  // Service that stops answering); -1 when the script did not give it.
  pid_t daemon_pid() const { return daemon_pid_; }

  // Points this process's D-Bus clients at the private bus (sets
  // DBUS_SESSION_BUS_ADDRESS, removes DISPLAY so nothing can prompt).
  void use_in_this_process() const;

  // Runs a command (secret-tool, dbus-send, ...) against the private bus.
  CommandResult run(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // Stores text as the secret of an item with exactly these attributes
  // (secret-tool store), in the default collection.
  bool plant(const std::vector<std::pair<std::string, std::string>>& attributes, std::string_view secret) const;
  // The secrets of every item carrying these attributes (secret-tool search --all).
  std::vector<std::string> secrets_of(const std::vector<std::pair<std::string, std::string>>& attributes) const;
  // The full attribute set of every item (locked or not) that carries these
  // attributes, as the Secret Service reports it over D-Bus (SearchItems and
  // the items' Attributes property).
  std::vector<std::map<std::string, std::string>> item_attributes(
      const std::vector<std::pair<std::string, std::string>>& attributes) const;
  // Locks the default ("login") collection over D-Bus (Service.Lock); no
  // prompt is involved.
  bool lock_default_collection() const;

 private:
  PrivateKeyring() = default;
  std::unique_ptr<TempDir> dir_;
  std::string script_;
  std::string bus_address_;
  std::filesystem::path home_;
  pid_t daemon_pid_ = -1;
};

// Writes to `config` a session bus configuration listening in `socket_dir`
// that names no service directories: nothing can be activated on that bus,
// so every name on it is owned by a process the test started.
void write_bus_config_without_services(const std::filesystem::path& config, const std::filesystem::path& socket_dir);

// A session bus with nothing on it: its configuration names no service
// directories, so no Secret Service can be activated.
class PrivateBus {
 public:
  static tl::expected<std::unique_ptr<PrivateBus>, std::string> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  void use_in_this_process() const;

 private:
  PrivateBus() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace qv_testing
