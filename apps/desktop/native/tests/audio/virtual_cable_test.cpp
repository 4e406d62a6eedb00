// The virtual microphone in the sound server: the user's configuration written and taken
// back byte for byte, and the two ends made, kept across a restart and removed on a private
// daemon.
#include "audio/virtual_cable.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/linux/backends.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SoundServerKind;

std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int count(const std::string& text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CableConfig, PulseScriptIsTakenBackByteForByte) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
  };
  const Case cases[] = {
      {"no script", std::nullopt},
      {"script with a final line break", ".include /etc/pulse/default.pa\nload-module x\n"},
      {"script without one", "load-module module-echo-cancel"},
      {"empty script", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const CableConfigPlace place{dir.path() / "config", "/etc/pulse/default.pa"};
    const fs::path script = pulse_user_script(place);
    if (c.before) write(script, *c.before);

    ASSERT_TRUE(persist_cable(SoundServerKind::PulseAudio, place)) << c.what;
    ASSERT_TRUE(persist_cable(SoundServerKind::PulseAudio, place)) << c.what;
    const auto written = read(script);
    ASSERT_TRUE(written) << c.what;
    // The user's own lines stay, the server's set-up is still read, the cable once.
    if (c.before) {
      EXPECT_EQ(written->rfind(*c.before, 0), 0u) << c.what;
    } else {
      EXPECT_EQ(written->rfind(".include /etc/pulse/default.pa\n", 0), 0u) << c.what;
    }
    EXPECT_EQ(count(*written, "load-module module-null-sink sink_name=tolvera_phone"), 1) << c.what;
    EXPECT_EQ(count(*written, "load-module module-remap-source"), 1) << c.what;

    ASSERT_TRUE(unpersist_cable(place)) << c.what;
    EXPECT_EQ(read(script), c.before) << c.what;
    EXPECT_FALSE(fs::exists(pipewire_cable_fragment(place))) << c.what;
  }
}

TEST(CableConfig, UserLinesAddedAfterInstallSurviveTheUninstall) {
  test::TempDir dir;
  const CableConfigPlace place{dir.path(), "/etc/pulse/default.pa"};
  ASSERT_TRUE(persist_cable(SoundServerKind::PulseAudio, place));
  const fs::path script = pulse_user_script(place);
  write(script, *read(script) + "load-module module-mine\n");
  ASSERT_TRUE(unpersist_cable(place));
  EXPECT_EQ(read(script), ".include /etc/pulse/default.pa\nload-module module-mine\n");
}

TEST(CableConfig, PipeWireFragmentIsOursAlone) {
  test::TempDir dir;
  const CableConfigPlace place{dir.path(), "/etc/pulse/default.pa"};
  ASSERT_TRUE(persist_cable(SoundServerKind::PipeWire, place));
  ASSERT_TRUE(persist_cable(SoundServerKind::PipeWire, place));
  const auto fragment = read(pipewire_cable_fragment(place));
  ASSERT_TRUE(fragment);
  EXPECT_NE(fragment->find("pulse.cmd = ["), std::string::npos);
  EXPECT_EQ(
      count(*fragment, "cmd = \"load-module\" args = \"module-null-sink sink_name=tolvera_phone"),
      1);
  // The quotes of the module arguments are escaped for the fragment's strings.
  EXPECT_NE(fragment->find("device.description=\\\"Tolvera Microfone\\\""), std::string::npos);
  EXPECT_FALSE(fs::exists(pulse_user_script(place)));
  ASSERT_TRUE(unpersist_cable(place));
  EXPECT_FALSE(fs::exists(pipewire_cable_fragment(place)));

  // A file of someone else's under the same name is neither replaced nor removed.
  write(pipewire_cable_fragment(place), "context.modules = []\n");
  EXPECT_FALSE(persist_cable(SoundServerKind::PipeWire, place));
  ASSERT_TRUE(unpersist_cable(place));
  EXPECT_EQ(read(pipewire_cable_fragment(place)), "context.modules = []\n");
}

TEST(CableConfig, ConfigHomeFromTheEnvironment) {
  struct Env final : platform::Environment {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> var(std::string_view name) const override {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    }
    std::string ui_language() const override { return "en-US"; }
    std::optional<fs::path> config_dir() const override { return std::nullopt; }
    std::optional<fs::path> data_dir() const override { return std::nullopt; }
  };
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, fs::path("/x/cfg")},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, fs::path("/home/u/.config")},
      {{{"HOME", "/home/u"}}, fs::path("/home/u/.config")},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Env env;
    env.vars = c.vars;
    EXPECT_EQ(user_config_home(env), c.want);
  }
}

// ---- On a private sound server ----

// Loads and unloads through the real server, refusing the loads `refuse` picks.
class ScriptedModules final : public platform::SoundModules {
 public:
  explicit ScriptedModules(std::shared_ptr<platform::SoundModules> real) : real_(std::move(real)) {}
  std::function<bool(std::string_view module)> refuse = [](std::string_view) { return false; };

  std::expected<platform::SoundServerInfo, std::string> server() override {
    return real_->server();
  }
  std::expected<std::vector<platform::SoundModule>, std::string> modules() override {
    return real_->modules();
  }
  std::expected<std::vector<platform::SoundEndpoint>, std::string> endpoints() override {
    return real_->endpoints();
  }
  std::expected<uint32_t, std::string> load(std::string_view module,
                                            std::string_view argument) override {
    if (refuse(module)) return std::unexpected(std::string("refused by the test"));
    return real_->load(module, argument);
  }
  std::expected<void, std::string> unload(uint32_t index) override { return real_->unload(index); }

 private:
  std::shared_ptr<platform::SoundModules> real_;
};

class CableOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_.running()) GTEST_SKIP() << daemon_.error();
    modules_ = platform::make_pulse_sound_modules({.server = daemon_.server()});
  }
  CableEnds ends() {
    auto endpoints = modules_->endpoints();
    EXPECT_TRUE(endpoints) << endpoints.error();
    return endpoints ? find_cable_ends(*endpoints) : CableEnds{};
  }

  test::PulseDaemon daemon_{{.cable = false}};
  std::shared_ptr<platform::SoundModules> modules_;
};

TEST_F(CableOnServer, BothEndsMadeOnceAndRemoved) {
  ASSERT_FALSE(ends().sink);
  auto made = create_cable(*modules_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  CableEnds e = ends();
  ASSERT_TRUE(e.sink && e.source);
  EXPECT_EQ(e.sink->description, "Tolvera Phone");
  EXPECT_EQ(e.source->description, "Tolvera Microfone");
  EXPECT_FALSE(e.source->monitor);

  const auto modules_before = modules_->modules()->size();
  made = create_cable(*modules_);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(modules_->modules()->size(), modules_before);

  ASSERT_TRUE(remove_cable(*modules_));
  e = ends();
  EXPECT_FALSE(e.sink);
  EXPECT_FALSE(e.source);
  EXPECT_TRUE(remove_cable(*modules_));
}

TEST_F(CableOnServer, RefusedSourceLeavesNoSinkBehind) {
  ScriptedModules scripted(modules_);
  scripted.refuse = [](std::string_view module) { return module == "module-remap-source"; };
  auto made = create_cable(scripted);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "refused by the test");
  const CableEnds e = ends();
  EXPECT_FALSE(e.sink);
  EXPECT_FALSE(e.source);
}

TEST_F(CableOnServer, MissingEndIsAddedToTheOneThere) {
  ScriptedModules scripted(modules_);
  scripted.refuse = [](std::string_view module) { return module == "module-remap-source"; };
  // A sink left by an earlier attempt: only the source is loaded next time.
  const auto loads = cable_module_loads();
  ASSERT_TRUE(modules_->load(loads[0].module, loads[0].argument));
  ASSERT_FALSE(create_cable(scripted));
  EXPECT_TRUE(ends().sink) << "a sink this call did not make is not its to remove";
  auto made = create_cable(*modules_);
  ASSERT_TRUE(made);
  EXPECT_TRUE(ends().source);
  int phones = 0;
  for (const auto& e : modules_->endpoints().value_or(std::vector<platform::SoundEndpoint>{}))
    phones += e.playback && e.description == "Tolvera Phone";
  EXPECT_EQ(phones, 1);
}

TEST(CableOnRefusingServer, TheServersReasonIsTheError) {
  test::PulseDaemon refusing({.cable = false, .module_loading = false});
  if (!refusing.running()) GTEST_SKIP() << refusing.error();
  auto modules = platform::make_pulse_sound_modules({.server = refusing.server()});
  auto made = create_cable(*modules);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("module-null-sink"), std::string::npos) << made.error();
  EXPECT_NE(made.error().find("Module initialization failed"), std::string::npos) << made.error();
}

TEST_F(CableOnServer, WrittenConfigurationBringsTheCableBackAfterARestart) {
  test::TempDir dir;
  const CableConfigPlace place{dir.path(), daemon_.script()};
  auto server = modules_->server();
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->kind, SoundServerKind::PulseAudio);
  ASSERT_TRUE(create_cable(*modules_));
  ASSERT_TRUE(persist_cable(server->kind, place));

  daemon_.kill();
  ASSERT_TRUE(daemon_.start(pulse_user_script(place))) << daemon_.error();
  CableEnds e = ends();
  ASSERT_TRUE(e.sink && e.source);
  EXPECT_EQ(e.sink->description, "Tolvera Phone");
  EXPECT_EQ(e.source->description, "Tolvera Microfone");

  ASSERT_TRUE(remove_cable(*modules_));
  ASSERT_TRUE(unpersist_cable(place));
  EXPECT_FALSE(fs::exists(pulse_user_script(place)));
  e = ends();
  EXPECT_FALSE(e.sink || e.source);
}

}  // namespace
}  // namespace tolvera
