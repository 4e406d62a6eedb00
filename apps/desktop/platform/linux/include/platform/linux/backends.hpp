#pragma once
// The Linux backends of the portable interfaces: the factories that the process's start-up,
// the command line and the backend tests call. Code that only uses the interfaces includes
// the portable headers and receives these objects through the Services bundle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_builder.hpp"
#include "platform/app_context.hpp"
#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/camera_capture.hpp"
#include "platform/credentials.hpp"
#include "platform/env.hpp"
#include "platform/input_hook.hpp"
#include "platform/launcher.hpp"
#include "platform/processes.hpp"
#include "platform/screen.hpp"
#include "platform/services.hpp"
#include "platform/sound_modules.hpp"
#include "platform/tray.hpp"
#include "platform/video_output.hpp"

namespace tolvera::platform {

// ---- The bundle ----

// PulseAudio, Secret Service, the XDG configuration folder, the real clock, a started
// runtime and the X11 input hook, around `env` (a start-up that read it already hands it
// on). process_environment() here: the language is the first usable entry of LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG without codeset or modifier ("pt_BR.UTF-8" gives "pt-BR"); "C"
// and "POSIX" name none; the folders are the XDG ones.
std::shared_ptr<Services> linux_services(std::shared_ptr<Environment> env = process_environment());

// ---- Audio: PulseAudio (the host's behaviour: platform/linux/audio_pulse.hpp) ----

// Plain types only: a test or a tool can point them at a server of its own.
struct PulseOptions {
  // A server address as libpulse takes it ("unix:/run/user/1000/pulse/native"); empty: the
  // session's own.
  std::string server;
  // The longest one operation waits for the server, connecting included.
  std::chrono::milliseconds timeout{5000};
};

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options = {});
// Sessions are sink inputs and source outputs of the same server; process loopback streams
// reach that server too.
std::shared_ptr<AudioSessions> make_pulse_audio_sessions(PulseOptions options = {});
// Module loading on the same server; PipeWire's pulse server answers as PipeWire.
std::shared_ptr<SoundModules> make_pulse_sound_modules(PulseOptions options = {});

// ---- Webcams: V4L2 (platform/linux/camera_v4l2.cpp) ----

// Capture devices among `dev_dir`'s video* nodes, in node order, named by their card name;
// memory-mapped streaming of MJPEG, YUYV and NV12 (GRAY and raw RGB when asked for). A device
// whose name `excluded` accepts is never listed, counted or opened. Keys are
// "<bus info>|<name>"; a key whose bus is gone still finds the one camera of that name.
class V4l2Io;
std::shared_ptr<CameraCapture> make_v4l2_camera_capture(
    std::filesystem::path dev_dir = "/dev", std::function<bool(std::string_view)> excluded = {},
    std::shared_ptr<V4l2Io> io = nullptr);

// ---- The virtual camera: v4l2loopback devices (platform/linux/video_loopback.cpp) ----

// The system calls of the loopback writer, so that its tests can stand a device in at the
// ioctl boundary. Failures come back as -errno.
class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  virtual int open(const std::string& path) = 0;  // a descriptor
  // The driver's answer (0 for most requests, a number for some) or -errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual long write(int fd, const void* data, size_t size) = 0;  // the bytes written
  virtual void close(int fd) = 0;
  // A shared, writable mapping of the device's memory at `offset`; nullptr when refused.
  virtual void* map(int fd, size_t length, int64_t offset) = 0;
  virtual void unmap(void* address, size_t length) = 0;
  // Whether an event waits to be dequeued, without waiting for one.
  virtual bool event_pending(int fd) = 0;
};
std::shared_ptr<V4l2Io> system_v4l2_io();

// The loopback devices among `dev_dir`'s video* nodes, labelled with their card names.
std::shared_ptr<VideoOutputs> make_v4l2_video_outputs(
    std::filesystem::path dev_dir = "/dev", std::shared_ptr<V4l2Io> io = system_v4l2_io());

// The loopback driver's control device; every call fails with the node's error where the
// driver has none (not loaded, or older than the control device).
std::shared_ptr<LoopbackControl> make_v4l2_loopback_control(
    std::filesystem::path node = "/dev/v4l2loopback",
    std::shared_ptr<V4l2Io> io = system_v4l2_io());

// ---- Credentials, processes, screen, input ----

// A client of the user's Secret Service.
std::shared_ptr<CredentialStore> make_secret_service_store();

// Reads /proc.
std::shared_ptr<Processes> make_linux_processes();

// Programs found on PATH and started through GLib, never through a shell.
std::shared_ptr<ProgramLauncher> make_program_launcher();

// The X11 desktop of `display` (the DISPLAY variable's when none). The connection opens at
// the first call and again after it broke.
std::shared_ptr<Screen> make_x11_screen(std::optional<std::string> display = std::nullopt);

// The RECORD extension on the display named by DISPLAY. A Wayland session (WAYLAND_DISPLAY
// set, or XDG_SESSION_TYPE "wayland") fails with Unsupported, since there the X server only
// sees X clients. The environment is read now.
std::shared_ptr<InputHook> linux_input_hook(const Environment& env);

// The tray as a StatusNotifierItem on the session bus, its menu exported over dbusmenu. Nothing
// is connected until an icon is created.
std::shared_ptr<TrayHost> make_status_notifier_tray();

// The key an X keysym (a protocol number) stands for; Unknown when none.
Key key_from_x11_keysym(uint32_t keysym);

// ---- The application: GTK and WebKitGTK ----

// Where the machine has no GPU, software GL draws the pages in the thread that asks rather than
// waking and joining a rasterizer thread per core for each draw of a small window, which cost
// more than the drawing (the island with captions flowing: 36 % of a core against 25 %), and
// the engine paints its layers on the CPU, in the page's own thread.
// Decided from the process's own variables (a value the user set stands) before any thread
// starts, since the engine's processes inherit them; true when there is no GPU.
bool choose_software_drawing();
// The pages' scripts run in the interpreter and the baseline compiler only: the optimizing
// tiers keep their compilers' code and data resident in the web process (7 MB of the idle
// island's), and the pages' scripts are event handlers that seldom run hot enough to gain from
// them. A value the user set stands; call before any thread starts, as above.
void limit_script_optimizers();
// The C allocator gives each new thread that finds the others' arenas busy an arena of its
// own, up to eight per processor, and an arena keeps what was freed in it. Every translation
// run starts threads anew (its audio thread, the blocking pool's), so the program grew by
// 150-200 kB a run while the arenas filled; with two arenas still 10 kB a run over 200 runs,
// with one none. The program allocates little, and never on its audio paths, so one arena
// costs it nothing it would notice. Call before any thread starts; a MALLOC_ARENA_MAX the user
// set stands.
void limit_allocator_arenas();
// Whether a GPU render node this process may use exists: a GPU driver needs one; without one
// GL is the software rasterizer.
bool gpu_render_node();

// Builds the application and starts its facilities. With single-instance enforcement, a
// second start hands its arguments (`args`, program path first) and working folder to the
// running instance and ends its process with code 0 here.
std::expected<std::unique_ptr<Application>, std::string> build_application(
    AppBuilder builder, AppContext context, std::vector<std::string> args);

// The socket of the running instance: $XDG_RUNTIME_DIR/<identifier>.sock, else one in a
// private folder under /tmp. No value when no private folder can be had.
std::optional<std::string> default_single_instance_socket(std::string_view identifier);

// Whether the X server named by DISPLAY accepts a connection now (DISPLAY unset: false).
bool x11_display_reachable();

// Where a link-scheme handler is written: the desktop entry goes to
// `data_home`/applications, the default-handler choice to `config_home`/mimeapps.list.
struct SchemeHandlerPlace {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
};
std::optional<SchemeHandlerPlace> default_scheme_handler_place();

// Writes the desktop entry "<identifier>.desktop" that runs `executable` with the link as
// one argument ("%u": the link never passes through a shell) and names the scheme's MIME
// type, and makes it the default handler in mimeapps.list, keeping every other entry. The
// entry is the program's launcher too, with the icon install_app_icons puts in place. Files
// already as wanted are left untouched.
std::expected<void, std::string> register_scheme_handler(const SchemeHandlerPlace& place,
                                                         std::string_view identifier,
                                                         std::string_view product_name,
                                                         const std::filesystem::path& executable,
                                                         std::string_view scheme);

// The program's icon at one size: square, RGBA rows from the top.
struct AppIcon {
  uint32_t size = 0;
  std::vector<uint8_t> rgba;
};

// The one argument the login entry starts the program with.
inline constexpr std::string_view kAtLoginSwitch = "--at-login";

// Puts the program's icon in the user's hicolor icon theme as "<identifier>.png", one file per
// size (`data_home`/icons/hicolor/<n>x<n>/apps), so the launcher entry shows it. Files already
// as wanted are left untouched.
std::expected<void, std::string> install_app_icons(const SchemeHandlerPlace& place,
                                                   std::string_view identifier,
                                                   const std::vector<AppIcon>& icons);

// With `enabled`, writes the login entry `config_home`/autostart/<identifier>.desktop that runs
// `executable` with kAtLoginSwitch; without, removes it (a missing entry is no error).
std::expected<void, std::string> set_login_entry(const SchemeHandlerPlace& place,
                                                 std::string_view identifier,
                                                 std::string_view product_name,
                                                 const std::filesystem::path& executable,
                                                 bool enabled);

// Main thread, once the application is built (GTK is up): the icon of every window made from
// now on; nothing without icons.
void set_window_icons(const std::vector<AppIcon>& icons);

}  // namespace tolvera::platform
