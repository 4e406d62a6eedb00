// The real executable starting a run from its settings at launch, against the
// translation-server peer and a private sound server; and the automatic start's single,
// logged attempt when no server is usable (virtual time).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/pipeline.hpp"
#include "peers/translation_server.hpp"
#include "platform/kv_store.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AutoStartExecutable, StreamsToThePeerAndKeepsTheTokenOutOfTheLog) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << daemon.error();
  test::Xvfb xvfb;  // the application opens its windows
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TranslationServer server;
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  const std::string token = "tok-autostart-7f3e91c2";

  Settings settings;
  settings.autostart = true;
  settings.translateIn = false;
  settings.token = token;
  auto value = settings_to_value(settings);
  ASSERT_TRUE(value) << value.error();
  auto folder = platform::file_store_folder(dir.path() / "config" / "com.tolvera.desktop");
  auto store = folder->open(kSettingsStoreFile);
  ASSERT_TRUE(store) << store.error();
  (*store)->set("settings", *value);
  ASSERT_TRUE((*store)->save());

  test::ExecOptions opts;
  opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
  opts.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
  opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
  opts.env["VQ_SERVER_URL"] = server.url();
  opts.env["VQ_FORCE_ENV"] = "1";
  opts.env["PULSE_SERVER"] = daemon.server();
  opts.env["DISPLAY"] = xvfb.display();
  opts.env["TOLVERA_LOG"] = std::nullopt;
  const fs::path log = dir.path() / "data" / "com.tolvera.desktop" / "logs" / "tolvera.log";

  const auto launched = std::chrono::steady_clock::now();
  const int pid = test::start_program(test::product_executable(), {}, opts);
  ASSERT_GT(pid, 0);
  // 5 s is the product's aim; the wait is longer so a loaded machine does not fail it.
  auto conn = server.wait_connection(0, 30s);
  std::optional<std::string> hello;
  if (conn) hello = conn->wait_hello(30s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  RecordProperty("launch_to_hello_s", std::to_string(seconds));
  size_t frames = 0;
  if (hello) {
    for (int i = 0; i < 100 && frames < 10; ++i) {
      auto m = conn->next(200ms);
      if (m && m->kind == test::PeerMessage::Kind::Binary && m->data.size() == 640) ++frames;
    }
  }
  // The run's lines reach the log file while it runs.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = read_file(log);
    if (text.find("tolvera_translate_lib::engine") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  test::stop_program(pid, SIGTERM);
  ASSERT_TRUE(hello) << text;
  EXPECT_EQ(json::parse(*hello)["type"], "hello");
  EXPECT_EQ(frames, 10u) << text;
  EXPECT_NE(text.find("setup: done"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvera_translate_lib::engine"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos);
}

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
