// The automatic start's single, logged attempt when no server is usable (virtual time). The
// real program's automatic start is tested with a signed-in user among the host tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pipeline.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/app.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AutoStart, OneLoggedAttemptWhenNoServerIsUsable) {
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
  auto_start_task(app);
  fake.advance(799ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(logs().empty());
  fake.advance(1ms);
  for (int i = 0; i < 2000 && logs().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("não foi possível ligar ao abrir: informe a URL do servidor em Ajustes"),
            std::string::npos)
      << logs()[0];
  fake.advance(600s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs().size(), 1u);
}

}  // namespace
}  // namespace tolvera
