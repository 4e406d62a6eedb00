// The sound settings command: which desktop program it starts, with which arguments, and what
// the pages hear when none is installed or the one found does not start.
#include "shell/sound_settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "commands_fixture.hpp"

namespace tolvera {
namespace {

using Argv = std::vector<std::string>;

class FakeLauncher final : public platform::ProgramLauncher {
 public:
  std::map<std::string, std::string, std::less<>> installed;  // name -> path
  std::optional<std::string> refuse;
  std::vector<Argv> started;

  std::optional<std::string> find_program(std::string_view name) const override {
    auto it = installed.find(name);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> start_program(const Argv& argv) override {
    started.push_back(argv);
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
};

TEST(SoundSettings, StartsTheFirstInstalledProgram) {
  struct Case {
    std::map<std::string, std::string, std::less<>> installed;
    std::vector<Argv> started;
  };
  const Case cases[] = {
      {{{"pavucontrol", "/usr/bin/pavucontrol"},
        {"gnome-control-center", "/usr/bin/gnome-control-center"}},
       {{"/usr/bin/pavucontrol"}}},
      {{{"gnome-control-center", "/opt/g/gnome-control-center"}},
       {{"/opt/g/gnome-control-center", "sound"}}},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher;
    launcher.installed = c.installed;
    EXPECT_TRUE(open_sound_settings(launcher));
    EXPECT_EQ(launcher.started, c.started);
  }
}

TEST(SoundSettings, NoneInstalledOrAFailedStartIsAnErrorWithoutTryingFurther) {
  FakeLauncher none;
  auto missing = open_sound_settings(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoSoundSettings);
  EXPECT_TRUE(none.started.empty());

  FakeLauncher broken;
  broken.installed = {{"pavucontrol", "/usr/bin/pavucontrol"},
                      {"gnome-control-center", "/usr/bin/gnome-control-center"}};
  broken.refuse = "Failed to execute child process (Permission denied)";
  auto failed = open_sound_settings(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *broken.refuse);
  EXPECT_EQ(broken.started, std::vector<Argv>{{"/usr/bin/pavucontrol"}});
}

class SoundSettingsCommand : public test::CommandsTest {
 protected:
  void SetUp() override {
    test::CommandsTest::SetUp();
    ASSERT_TRUE(application_.builder().states()->add(
        std::make_shared<ProgramLauncherSlot>(ProgramLauncherSlot{launcher_})));
  }
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
};

TEST_F(SoundSettingsCommand, AnswersNullOrTheError) {
  EXPECT_EQ(err("open_sound_settings"), kNoSoundSettings);
  launcher_->installed = {{"pavucontrol", "/usr/bin/pavucontrol"}};
  EXPECT_EQ(ok("open_sound_settings"), nullptr);
  EXPECT_EQ(launcher_->started, std::vector<Argv>{{"/usr/bin/pavucontrol"}});
}

}  // namespace
}  // namespace tolvera
