#pragma once
// A whole translation run in-process, wired as the application wires it: the real dispatcher
// and audio supervisor (call capture included) on a private PulseAudio daemon, and the test
// peer as the translation server. The daemon gets a mono 48 kHz null sink "feed" whose
// monitor, remapped as the source "feedmic", is the default microphone: what plays into
// "feed" is what the run hears. The call is what plays on "speakers" (the headphones), the
// translated speech goes to "cable".
//
//   TranslationRun run(settings);  // serverUrl is set to the peer's
//   if (!run.sound()) skip with run.error();
//   ASSERT_TRUE(run.error().empty()) << run.error();
//   run.command("start_translation");
//   auto conn = run.server().wait_connection(0);
//
// Thread contract: one test thread drives it; command() waits on the runtime's threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/record.hpp"
#include "peers/translation_server.hpp"
#include "platform/services.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/record.hpp"
#include "shell/dispatcher.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera::test {

class TranslationRun {
 public:
  explicit TranslationRun(Settings settings);
  // Stops a run still going and waits for its end: its last events reach the application
  // only while it lives.
  ~TranslationRun();
  TranslationRun(const TranslationRun&) = delete;
  TranslationRun& operator=(const TranslationRun&) = delete;

  // Whether the sound server came up; without it nothing else was built.
  bool sound() const { return daemon_.running(); }
  // Why the rig is not ready; empty when it is.
  const std::string& error() const { return error_; }

  PulseDaemon& daemon() { return daemon_; }
  TranslationServer& server() { return server_; }
  // The fake half of the services (environment, store folders); set before a start.
  platform::fake::FakeServices& fake() { return fake_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  platform::App& app() { return application_->handle(); }
  std::shared_ptr<EngineRecord> record();

  // A command through the dispatcher, as a page invokes it; "no answer" after 60 s.
  CommandReply command(std::string name, std::string args = "{}");
  // The status once it is `wanted`, or the last one seen when `limit` passed.
  std::string wait_status(std::string_view wanted, std::chrono::seconds limit);
  // The status of the last "vq://state" event once it is `wanted`, or the last one seen
  // when `limit` passed. A stop sets the phase just before it publishes it, and the
  // application must outlive that publish: teardown waits for the event, not the phase.
  std::string wait_published_status(std::string_view wanted, std::chrono::seconds limit);
  // Stops the run, answers the sessions' goodbye and waits for "idle" to be published; the
  // last status.
  std::string stop();

  // `f` applied to the stored run under the engine lock; a default value without one.
  template <class F>
  auto of_run(F f) -> decltype(f(std::declval<Engine&>())) {
    auto r = record();
    MutexLock lock(r->engineMutex);
    return r->run ? f(*r->run) : decltype(f(std::declval<Engine&>())){};
  }

 private:
  TempDir dir_;
  PulseDaemon daemon_;
  TranslationServer server_;
  platform::fake::FakeServices fake_{dir_.path()};
  std::shared_ptr<platform::Services> services_;
  std::optional<platform::fake::FakeApplication> application_;
  std::optional<Dispatcher> dispatcher_;
  std::string error_;
};

}  // namespace tolvera::test
