// The automatic start at login (virtual time). The real program's automatic start is tested
// among the host tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pipeline.hpp"
#include "engine/runtime_override.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A login start waits for the pages' signed-in session, then starts as the island's "Ligar"
// does; its failure is logged and shown as the engine's error. Without a session it never
// starts, and says so once.
TEST(AutoStart, WaitsForTheSignedInSessionAndShowsAFailure) {
  for (bool signs_in : {true, false}) {
    test::TempDir dir;
    platform::fake::FakeServices fake{dir.path()};
    platform::fake::FakeApplication application(make_app_builder(fake.shared()));
    ASSERT_TRUE(application.start());
    platform::App& app = application.handle();
    auto logs = [&] {
      std::vector<std::string> out;
      for (auto& e : application.handle().events_named("vq://log"))
        out.push_back(json::parse(e.payload_json).dump());
      return out;
    };
    auto errors = [&] {
      std::vector<std::string> out;
      for (auto& e : application.handle().events_named("vq://state"))
        if (auto s = json::parse(e.payload_json); s.value("status", "") == "error")
          out.push_back(s.value("error", ""));
      return out;
    };
    auto_start_task(app);
    // The pages take a while to hand the session over: nothing is tried meanwhile.
    fake.advance(30s);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(logs().empty()) << logs()[0];
    if (signs_in) {
      RuntimeOverride session;
      session.signed_in = true;
      session.token = "session-token";
      app.state<Runtime>().set(session);
    }
    fake.advance(250ms);
    for (int i = 0; i < 2000 && logs().empty() && signs_in; ++i) std::this_thread::sleep_for(5ms);
    if (signs_in) {
      // No sound here: the start fails past the server's choice, and the island is told.
      ASSERT_EQ(logs().size(), 1u);
      EXPECT_EQ(logs()[0].find("informe a URL do servidor"), std::string::npos) << logs()[0];
      EXPECT_NE(logs()[0].find("não foi possível ligar ao abrir: "), std::string::npos);
      for (int i = 0; i < 2000 && errors().empty(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(errors().empty());
      EXPECT_NE(logs()[0].find(errors().back()), std::string::npos) << errors().back();
    }
    fake.advance(600s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs().size(), signs_in ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tolvera
