#pragma once
// A private D-Bus session bus for tests, optionally with a Secret Service (gnome-keyring)
// on it whose login keyring is created and unlocked without any prompt. Both daemons are
// children of the test and are stopped when the object goes away. While it lives,
// DBUS_SESSION_BUS_ADDRESS points at the private bus, never at the developer's own.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace tolvera::test {

class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool with_secret_service);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when everything runs; else why not (for a skip message).
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

  // Stops the Secret Service, leaving the bus: the store then answers "no such service".
  void stop_secret_service();

 private:
  bool wait_until_secret_service_ready();

  TempDir dir_;
  std::string address_;
  std::string problem_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::optional<ScopedEnv> env_;
};

// A session bus address at which nothing listens: what a headless machine looks like.
std::string unreachable_bus_address(const std::filesystem::path& dir);

}  // namespace tolvera::test
