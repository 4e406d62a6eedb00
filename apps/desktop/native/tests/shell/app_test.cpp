// The application start: facilities, managed states and hooks in their order, the setup hook
// seeing every state, the exit rules, and the hosted-backend configuration.
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include "audio/app_volume.hpp"
#include "audio/devices.hpp"
#include "audio/hotkey.hpp"
#include "base/logfile.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/vcam/camera_system.hpp"
#include "engine/vcam/capture.hpp"
#include "engine/vcam/face_client.hpp"
#include "engine/vcam/state.hpp"
#include "platform/thread.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/vault.hpp"
#include "shell/calib.hpp"
#include "shell/caption_window.hpp"
#include "shell/deep_links.hpp"
#include "shell/dispatcher.hpp"
#include "shell/dock.hpp"
#include "shell/first_test.hpp"
#include "shell/hello_check.hpp"
#include "shell/meeting.hpp"
#include "shell/mic_test.hpp"
#include "shell/phase.hpp"
#include "shell/run_events.hpp"
#include "shell/setup.hpp"
#include "shell/tray.hpp"
#include "shell/updater.hpp"
#include "shell/window_events.hpp"
#include "shell/windows.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::Facility;

class AppStart : public ::testing::Test {
 protected:
  platform::AppBuilder builder() { return make_app_builder(fake_.shared()); }

  test::TempDir dir_;
  platform::fake::FakeServices fake_{dir_.path()};
};

TEST_F(AppStart, RegistersFacilitiesAndStatesInOrder) {
  auto builder = this->builder();
  EXPECT_EQ(builder.facilities(),
            (std::vector<Facility>{Facility::SingleInstance, Facility::DeepLink, Facility::Dialog,
                                   Facility::Store, Facility::Opener, Facility::Clipboard,
                                   Facility::Updater, Facility::Process, Facility::Notification,
                                   Facility::GlobalShortcut}));
  const std::vector<std::type_index> states{typeid(EngSlot),
                                            typeid(PendingUpdate),
                                            typeid(Tray),
                                            typeid(BarMove),
                                            typeid(Runtime),
                                            typeid(DeepLinks),
                                            typeid(SalaLinks),
                                            typeid(MeetingState),
                                            typeid(DockSlot),
                                            typeid(Phase),
                                            typeid(VcamShared),
                                            typeid(CameraCaptureSlot),
                                            typeid(CameraSystemSlot),
                                            typeid(DeviceMemory),
                                            typeid(UpdaterSetup),
                                            typeid(CalibSlot),
                                            typeid(MicTestSlot),
                                            typeid(FirstTestWatch),
                                            typeid(Vault),
                                            typeid(AudioSupervisorSlot),
                                            typeid(StartNeighbours),
                                            typeid(PttHook),
                                            typeid(DuckState),
                                            typeid(FaceLink),
                                            typeid(IslandSaveHooks),
                                            typeid(SetupNeighbours),
                                            typeid(ShellLoops),
                                            typeid(CaptionWindow),
                                            typeid(CaptionsSaveTimer),
                                            typeid(HelloCheckTimer)};
  EXPECT_EQ(builder.states()->order(), states);
  EXPECT_TRUE(builder.second_instance_handler());
  EXPECT_TRUE(builder.shortcut_handler());
  EXPECT_TRUE(builder.command_handler());
  EXPECT_EQ(builder.window_event_handlers().size(), 1u);
  // A second registration of a type keeps the first value.
  auto first = builder.states()->find<Phase>();
  EXPECT_FALSE(builder.manage(std::make_shared<Phase>()));
  EXPECT_EQ(builder.states()->find<Phase>(), first);
}

// No fixture: the child is forked while this process runs no other thread, so no lock (the
// instrumented allocator's among them) can be held across the fork.
TEST(AppStartContext, TheContextIsBuiltOnItsOwnThreadAndItsFailureEndsTheStartWith101) {
  platform::fake::FakeEnvironment env;  // no data folder: standard error only
  env.set("TOLVERA_LOG", "warn");
  auto r = test::run_in_child([&env] {
    setup_logging(env);
    build_context_on_own_thread(
        []() -> platform::AppContext { throw std::runtime_error("no embedded pages"); });
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("ERROR tolvera_translate_lib::logfile] PANIC on thread app-context: "
                       "panicked at "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("no embedded pages"), std::string::npos);
  EXPECT_NE(r.err.find("the generated application context failed during its creation\n"),
            std::string::npos);

  auto built = build_context_on_own_thread([] {
    platform::AppContext c;
    c.identifier = current_thread_name();
    return c;
  });
  EXPECT_EQ(built.identifier, "app-context");
}

TEST_F(AppStart, SetupHookSeesEveryStateWithPhaseLoading) {
  auto builder = this->builder();
  auto real_setup = builder.setup_hook();
  std::string phase;
  bool all_found = false;
  builder.setup([&](platform::App& app) {
    {
      Phase& phase_state = app.state<Phase>();
      MutexLock lock(phase_state.mutex);
      phase = phase_state.value;
    }
    all_found = app.try_state<EngSlot>() && app.try_state<PendingUpdate>() &&
                app.try_state<Tray>() && app.try_state<BarMove>() && app.try_state<Runtime>() &&
                app.try_state<DeepLinks>() && app.try_state<SalaLinks>() &&
                app.try_state<MeetingState>() && app.try_state<DockSlot>() &&
                app.state<Runtime>().copy().token.empty();
    {
      Tray& tray = app.state<Tray>();
      MutexLock lock(tray.mutex);
      all_found = all_found && !tray.state;
    }
    all_found = all_found && !app.state<EngSlot>().existing();
    return real_setup(app);
  });
  test::LogCapture capture;
  platform::fake::FakeApplication application(std::move(builder));
  ASSERT_TRUE(application.start(&on_run_event));
  EXPECT_EQ(phase, "loading");
  EXPECT_TRUE(all_found);
  // The setup made the engine record on the application's services.
  auto record = application.handle().state<EngSlot>().existing();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->env.clock, &fake_.services().clock());
  EXPECT_TRUE(capture.contains("setup: start"));
  EXPECT_TRUE(capture.contains("setup: done"));
}

TEST_F(AppStart, ExitWithoutCodeIsPreventedUnlessQuitting) {
  platform::fake::FakeApplication application(builder());
  ASSERT_TRUE(application.start(&on_run_event));
  application.request_exit(std::nullopt);  // the last window went away
  EXPECT_FALSE(application.exited());
  application.handle().exit(3);
  application.run_pending();
  EXPECT_EQ(application.exit_code(), 3);

  platform::fake::FakeApplication quitting(builder());
  ASSERT_TRUE(quitting.start(&on_run_event));
  quitting_flag = true;
  quitting.request_exit(std::nullopt);
  quitting_flag = false;
  EXPECT_EQ(quitting.exit_code(), 0);
}

TEST_F(AppStart, UnknownCommandIsAnsweredWithAnError) {
  platform::fake::FakeApplication application(builder());
  auto answer = application.invoke({"main", "no_such_command", "{}"});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Command no_such_command not found");
}

TEST(BackendConfig, EnvironmentReplacesBuiltInValuesWhenNotBlank) {
  platform::fake::FakeEnvironment env;
  const BackendConfig built_in = backend_config(env);
  struct Case {
    const char* value;
    std::optional<std::string> expected;  // none: the built-in value
  };
  const Case cases[] = {
      {"   \t ", std::nullopt},
      {"  https://x.example.co \n", "https://x.example.co"},
      {"\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("VQ_SUPABASE_URL", c.value);
    env.set("VQ_SUPABASE_ANON_KEY", c.value);
    auto cfg = backend_config(env);
    EXPECT_EQ(cfg.address, c.expected.value_or(built_in.address));
    EXPECT_EQ(cfg.anon_key, c.expected.value_or(built_in.anon_key));
  }
}

}  // namespace
}  // namespace tolvera
