#pragma once
// The application as the pages meet it: built by the real start on fake services, commands
// through the real dispatcher with JSON text, one answer each. A translation "runs" when a
// test stores a bare run in the engine record, which is all the command bodies look at.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/record.hpp"
#include "engine/session/session.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "support/test_support.hpp"

namespace tolvera::test {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(application_.start()) << "the application did not start"; }

  void TearDown() override { end_bare_run(); }

  // A hand-made run has no teardown task of its own: it is simply taken out.
  void end_bare_run() {
    std::optional<Engine> run;
    auto r = record();
    {
      MutexLock lock(r->engineMutex);
      run.swap(r->run);
    }
  }

  platform::fake::FakeApp& app() { return application_.handle(); }
  std::shared_ptr<EngineRecord> record() { return app().state<EngSlot>().get(app()); }

  // The answer of one invocation: compact JSON text, or the error text.
  CommandReply call(std::string name, std::string args = "{}") {
    return call_on(app(), std::move(name), std::move(args));
  }
  CommandReply call_on(platform::App& target, std::string name, std::string args) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    auto answered = std::make_shared<std::atomic<int>>(0);
    platform::CommandInvocation invocation;
    invocation.window_label = "main";
    invocation.command = std::move(name);
    invocation.args_json = std::move(args);
    invoke_dispatcher(
        target, std::move(invocation),
        [answer, answered](std::expected<platform::CommandReply, std::string> v) {
          if (answered->fetch_add(1) != 0) {
            ADD_FAILURE() << "answered twice";
            return;
          }
          if (!v) return answer->set_value(std::unexpected(std::move(v.error())));
          if (auto* text = std::get_if<std::string>(&*v))
            return answer->set_value(std::move(*text));
          answer->set_value(CommandReply::raw(std::move(std::get<platform::RawBytes>(*v).bytes)));
        });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected("no answer");
    return future.get();
  }

  // The answer parsed; a failed test and null when it was an error.
  nlohmann::json ok(std::string name, std::string args = "{}") {
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply.has_value()) << name << ": " << reply.error();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }
  std::string err(std::string name, std::string args = "{}") {
    auto reply = call(name, std::move(args));
    EXPECT_FALSE(reply.has_value()) << name << " answered " << *reply;
    return reply ? std::string() : reply.error();
  }

  // Stores a bare run; a room run when `room` is given. The room's control queue is
  // returned so the test can read what was sent or close it.
  std::optional<SessionControlReceiver> start_bare_run(std::optional<SalaJoin> room = {}) {
    auto [stop, ignored] = rt::stop_signal_new();
    Engine run(std::move(stop));
    run.sessionId = room ? std::string() : std::string("Run_id-12345");
    std::optional<SessionControlReceiver> control;
    if (room) {
      auto [sender, receiver] = session_control_channel();
      run.roomControl = std::move(sender);
      control = std::move(receiver);
      run.roomHears = std::make_shared<SharedText>(room->hears);
      run.roomTracks = std::make_shared<RoomTracks>();
      run.roomJoin = std::move(room);
    }
    auto r = record();
    MutexLock lock(r->engineMutex);
    r->run.emplace(std::move(run));
    return control;
  }

  template <class F>
  auto of_run(F f) {
    auto r = record();
    MutexLock lock(r->engineMutex);
    return f(*r->run);
  }

  Settings stored() { return settings_load(app()); }

  TempDir dir_;
  platform::fake::FakeServices fake_{dir_.path()};
  platform::fake::FakeApplication application_{make_app_builder(fake_.shared())};
};

}  // namespace tolvera::test
