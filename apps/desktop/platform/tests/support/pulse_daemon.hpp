#pragma once
// A private PulseAudio daemon for one test: its own runtime folder, socket and
// configuration in a temporary folder, two stereo 48 kHz null sinks ("CABLE Input (VB-Audio
// Virtual Cable)" named "cable", and "Speakers" named "speakers", the default) and a mono
// 44.1 kHz null source "Microphone" named "mic" (the default input). PULSE_SERVER points the
// test process at it while the object lives. Nothing of the machine's own sound setup is
// used.
//
//   PulseDaemon daemon;
//   if (!daemon.running()) GTEST_SKIP() << daemon.error();

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvera::test {

class PulseDaemon {
 public:
  struct Options {
    bool cable = true;           // the vendor's cable: sink "CABLE Input", source "CABLE Output"
    bool module_loading = true;  // clients may load modules after start-up
  };

  PulseDaemon();  // starts it; see running() and error()
  explicit PulseDaemon(Options options);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  // Why the daemon is not running.
  const std::string& error() const { return error_; }
  // The server address ("unix:<socket>").
  std::string server() const;

  // Starts it (again), with the same socket and devices; false with error() set on failure.
  bool start();
  // Starts it (again) from another start-up script, which may include script().
  bool start(const std::filesystem::path& script);
  // The start-up script that makes the socket and devices.
  std::filesystem::path script() const;
  // Ends it at once (SIGKILL), like a crash of the sound server.
  void kill();

  // Runs pactl against the daemon; its standard output, or an error with its output.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

 private:
  bool wait_ready();
  bool wait_settled();

  TempDir dir_;
  std::unique_ptr<ScopedEnv> server_env_;
  std::unique_ptr<ScopedEnv> client_config_env_;
  Options options_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace tolvera::test
