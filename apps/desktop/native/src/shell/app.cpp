#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>

#include "audio/app_volume.hpp"
#include "audio/devices.hpp"
#include "audio/hotkey.hpp"
#include "audio/virtual_cable.hpp"
#include "base/build_info.hpp"
#include "base/logfile.hpp"
#include "base/tls.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/supervisor/audio_thread.hpp"
#include "engine/supervisor/call_opener.hpp"
#include "engine/vcam/camera_system.hpp"
#include "engine/vcam/capture.hpp"
#include "engine/vcam/face_client.hpp"
#include "engine/vcam/frame.hpp"
#include "engine/vcam/state.hpp"
#include "platform/clock.hpp"
#include "platform/first_frame.hpp"
#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/program_files.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"
#include "settings/vault.hpp"
#include "shell/calib.hpp"
#include "shell/call_shortcut.hpp"
#include "shell/camera_install.hpp"
#include "shell/caption_window.hpp"
#include "shell/context.hpp"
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
#include "shell/tray_icon.hpp"
#include "shell/updater.hpp"
#include "shell/window_events.hpp"
#include "shell/windows.hpp"

#ifndef TOLVERA_BACKEND_URL
#define TOLVERA_BACKEND_URL ""
#endif
#ifndef TOLVERA_BACKEND_ANON_KEY
#define TOLVERA_BACKEND_ANON_KEY ""
#endif

namespace tolvera {
namespace {

constexpr size_t kContextStackSize = 0x800000;

// A managed value that references parts of the services and keeps them alive with it, so a
// detached thread holding the value (the ducking worker) never outlives what it uses.
template <class T>
struct WithServices {
  template <class... Args>
  explicit WithServices(std::shared_ptr<platform::Services> owner, Args&&... args)
      : services(std::move(owner)), value(std::forward<Args>(args)...) {}
  std::shared_ptr<platform::Services> services;  // declared first: destroyed after `value`
  T value;
};

// The face lanes speak the camera's clock, publish the face's state in the camera status and
// queue the mouth frames they show for the producer. A face session ends on its own time,
// possibly after the application: it reaches the camera record only while that lives.
FaceLanesWiring face_lanes_wiring(const std::shared_ptr<VcamShared>& vcam) {
  std::weak_ptr<VcamShared> camera = vcam;
  return {.clock = [] { return static_cast<int64_t>(vcam_clock_ms()); },
          .report =
              [camera](FaceLinkState state, FaceLinkVideo video) {
                if (auto shared = camera.lock()) vcam_set_face(*shared, state, video);
              },
          // Queued as JPEG: the producer decodes only the frame it composes (one that does
          // not decode is dropped there), and the network thread never decodes.
          .frame_sink =
              [camera](std::span<const uint8_t> jpeg, int64_t due_ms) {
                if (auto shared = camera.lock()) face_frame_push(*shared, jpeg, due_ms);
              }};
}

FaceSessionSpawn face_session_starter(platform::Runtime& runtime) {
  return [&runtime](FaceSessionKey key, std::shared_ptr<VcamFaceLanes> lanes,
                    FaceTicketFetcher fetch, rt::StopReceiver stop) {
    face_session_spawn(runtime, std::move(key), std::move(lanes), std::move(fetch),
                       std::move(stop));
  };
}

template <class T, class... Args>
std::shared_ptr<T> with_services(const std::shared_ptr<platform::Services>& services,
                                 Args&&... args) {
  auto holder = std::make_shared<WithServices<T>>(services, std::forward<Args>(args)...);
  return std::shared_ptr<T>(holder, &holder->value);
}

}  // namespace

BackendConfig backend_config(const platform::Environment& env) {
  return {env.var_or("VQ_SUPABASE_URL", TOLVERA_BACKEND_URL),
          env.var_or("VQ_SUPABASE_ANON_KEY", TOLVERA_BACKEND_ANON_KEY)};
}

platform::AppBuilder make_app_builder(std::shared_ptr<platform::Services> services) {
  using platform::Facility;
  platform::AppBuilder builder(services);
  builder.single_instance(&on_second_instance)
      .facility(Facility::DeepLink)
      .facility(Facility::Dialog)
      .facility(Facility::Store)
      .facility(Facility::Opener)
      .facility(Facility::Clipboard)
      .facility(Facility::Updater)
      .facility(Facility::Process)
      .facility(Facility::Notification)
      .global_shortcuts(&call_shortcut_handler);

  builder.manage(std::make_shared<EngSlot>());
  builder.manage(std::make_shared<PendingUpdate>());
  builder.manage(std::make_shared<Tray>(services->tray()));
  builder.manage(std::make_shared<BarMove>());
  builder.manage(std::make_shared<Runtime>());
  builder.manage(std::make_shared<DeepLinks>());
  builder.manage(std::make_shared<SalaLinks>());
  builder.manage(std::make_shared<MeetingState>());
  builder.manage(std::make_shared<DockSlot>());
  builder.manage(std::make_shared<Phase>());
  // The camera's shared record; start-up registers the handle its events go through.
  auto vcam = std::make_shared<VcamShared>();
  builder.manage(vcam);
  auto webcams = std::make_shared<CameraCaptureSlot>();
  webcams->layer.with(
      [](auto& layer) { layer = platform::make_v4l2_camera_capture("/dev", is_own_device_name); });
  builder.manage(std::move(webcams));
  builder.manage(std::make_shared<CameraSystemSlot>());
  // What the process remembers between calls, owned here rather than by module statics.
  builder.manage(std::make_shared<DeviceMemory>());
  // What the updater is built from: the configuration's endpoints and key, this executable.
  builder.manage(std::make_shared<UpdaterSetup>(default_updater_setup()));
  builder.manage(std::make_shared<CalibSlot>());
  builder.manage(std::make_shared<MicTestSlot>());
  builder.manage(std::make_shared<FirstTestWatch>());
  // The builder and the application hold `services` for as long as the vault lives.
  builder.manage(std::make_shared<Vault>(services->credentials_ptr(), services->store(),
                                         services->protection()));
  // How runs start "vq-audio"; run_app fills it once the application handle exists.
  builder.manage(std::make_shared<AudioSupervisorSlot>());
  builder.manage(std::make_shared<StartNeighbours>(StartNeighbours{&close_meeting_for_start}));
  // The one push-to-talk hook; its thread is joined when the application goes away.
  builder.manage(with_services<PttHook>(services, services->input_hook()));
  builder.manage(with_services<DuckState>(services, services->audio_sessions(), services->clock(),
                                          services->store()));

  // The face link reads the camera's wishes and the camera tells it of each change; each
  // holds the other weakly, so neither keeps the other past the application.
  auto faceLink = with_services<FaceLink>(
      services, face_lanes_wiring(vcam),
      [camera = std::weak_ptr<VcamShared>(vcam)]() -> std::optional<std::string> {
        auto shared = camera.lock();
        return shared ? vcam_face_avatar_wanted(*shared) : std::nullopt;
      },
      face_session_starter(services->runtime()));
  vcam->set_face_link_sync([link = std::weak_ptr<FaceLink>(faceLink)] {
    if (auto l = link.lock()) l->sync();
  });
  builder.manage(std::move(faceLink));

  // Filled by the island, captions and theme code; empty members are skipped.
  builder.manage(std::make_shared<IslandSaveHooks>());
  builder.manage(std::make_shared<SetupNeighbours>());
  builder.manage(std::make_shared<ShellLoops>());
  builder.manage(std::make_shared<CaptionWindow>());
  register_window_event_state(builder);
  register_hello_check_state(builder);

  builder.setup(&app_setup);
  builder.on_window_event(&on_window_event);
  builder.invoke_handler(&invoke_dispatcher);
  return builder;
}

platform::AppContext build_context_on_own_thread(
    const std::function<platform::AppContext()>& build) {
  platform::AppContext context;
  std::optional<std::string> failure;
  auto context_thread = spawn_named_thread(
      "app-context",
      [&] {
        // Caught here rather than left to std::terminate: the start ends with its own code.
        try {
          context = build();
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        if (failure) {
          auto where = std::source_location::current();
          panic_hook(current_thread_name(),
                     fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(),
                                 where.column(), *failure));
        }
      },
      ThreadOptions{kContextStackSize});
  if (!context_thread) {
    platform::fatal_error("unable to create thread with 8MiB stack: " + context_thread.error());
  }
  context_thread->join();
  if (failure) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  return context;
}

namespace {

// The program's place on the desktop: the launcher's icon (the launcher entry itself is the
// link handler's), the windows' icon, and the login entry "Start with the computer" keeps.
void install_desktop_entries(SetupNeighbours& neighbours) {
  // The tray's mark in its lit tone, at the sizes window managers and launchers pick from.
  std::vector<platform::AppIcon> icons;
  for (uint32_t size : {16u, 32u, 48u, 128u, 256u})
    icons.push_back({size, draw_tray_icon(TrayTone::On, true, size).rgba});
  platform::set_window_icons(icons);
  const std::optional<platform::SchemeHandlerPlace> place =
      platform::default_scheme_handler_place();
  if (!place) return;
  if (auto installed = platform::install_app_icons(*place, platform::kAppIdentifier, icons);
      !installed)
    log::warn("tolvera_translate_lib", "launcher icon: {}", installed.error());
  neighbours.start_at_login = [place = *place](bool enabled) -> std::expected<void, std::string> {
    auto executable = platform::program_path();
    if (!executable) return std::unexpected(std::string("the program's own path is unknown"));
    return platform::set_login_entry(place, platform::kAppIdentifier, "Tolvera", *executable,
                                     enabled);
  };
}

}  // namespace

void run_app(std::vector<std::string> args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == platform::kAtLoginSwitch) started_at_login_flag.store(true);
  // Before any thread starts: the web engine's processes inherit the choice.
  const bool no_gpu = platform::choose_software_drawing();
  platform::limit_script_optimizers();
  platform::limit_allocator_arenas();
  std::shared_ptr<platform::Environment> env = platform::process_environment();
  setup_logging(*env);  // installs the fatal-error handlers too
  if (no_gpu)
    log::info("tolvera_translate_lib",
              "no GPU render node: software GL draws without helper threads");
  tls_install_default_provider();

  // The one bundle of the process: every module reaches the machine through it.
  platform::AppBuilder builder = make_app_builder(platform::linux_services(std::move(env)));

  platform::AppContext context = build_context_on_own_thread(&build_app_context);

  auto application = platform::build_application(std::move(builder), std::move(context), args);
  if (!application) {
    // Without a display the windows cannot open: say so plainly instead of a fatal report.
    if (!platform::x11_display_reachable()) {
      log::error("tolvera_translate_lib",
                 "no X11 display: set DISPLAY to a running X server "
                 "(such as :0) and start again");
      std::exit(1);
    }
    platform::fatal_error(
        fmt::format("error while building {}: {}", kProductName, application.error()));
  }
  platform::App& handle = (*application)->handle();
  // The island's loops and placement: they live as long as the process, as this handle does.
  SetupNeighbours& neighbours = handle.state<SetupNeighbours>();
  neighbours.place_bar_window = &place_bar_window;
  neighbours.dock_thread = [](platform::App& app) { start_dock_thread(app); };
  neighbours.bar_hit_thread = [](platform::App& app) { start_bar_hit_thread(app); };
  install_desktop_entries(neighbours);
  // This machine's camera, read by set-up (before its first status) and by the producer.
  handle.state<CameraSystemSlot>().system.with([&handle](std::shared_ptr<CameraSystem>& system) {
    std::shared_ptr<platform::Services> services = handle.services_ptr();
    system = std::make_shared<LinuxCameraSystem>(
        linux_camera_machine(
            std::shared_ptr<const platform::Environment>(services, &services->env())),
        platform::make_system_clock());
  });
  handle.state<AudioSupervisorSlot>().start = audio_supervisor_start([&handle] {
    platform::Services& services = handle.services();
    return SupervisorEnv{
        .audio = audio_devices(handle),
        .clock = services.clock(),
        .processes = services.processes(),
        .callOpener = call_audio_opener(CallOpenerEnv{.audio = audio_devices(handle),
                                                      .sessions = services.audio_sessions(),
                                                      .clock = services.clock(),
                                                      .processes = &services.processes(),
                                                      .ownPid = services.processes().self_pid(),
                                                      .duck = handle.try_state<DuckState>()}),
        .processing = webrtc_processing(),
        .probe = {},
        .remakeCable = [] { return create_cable(*platform::make_pulse_sound_modules()); }};
  });
  // Until the setup is through, the sign-in window comes first: it shows in its page's loading
  // look at once rather than when its page has loaded, a second or more later.
  if (!settings_load(handle).onboardingDone) {
    (*application)->show_loading_look("login");
  } else {
    // The island comes first, drawn by its page: the launcher's stand-in would only flash.
    platform::end_first_frame();
    platform::remember_first_window(std::nullopt);
  }
  auto code = (*application)->run(&on_run_event);
  // Set-up done in this run: the next start opens no sign-in window.
  if (settings_load(handle).onboardingDone) platform::remember_first_window(std::nullopt);
  if (!code) platform::fatal_error("Failed to setup app: " + code.error());
  // Nothing of ours runs past this point: what the process ends with (the static objects'
  // destructors among it) then finds no thread still writing events or logs.
  finish_exit(handle);
  std::fflush(stdout);
  if (restart_requested.load()) {
    const std::filesystem::path& program = handle.state<UpdaterSetup>().program;
    log::info("tolvera_translate_lib::updater", "updater: restarting {}", program.string());
    std::fflush(stderr);
    log::error("tolvera_translate_lib::updater", "updater: restart failed: {}",
               platform::exec_program(program, args));
  }
  std::exit(*code);
}

}  // namespace tolvera
