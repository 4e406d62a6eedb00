// The camera page's commands: the preferences (on, source, webcam), the picture delay, overlay
// and preview, the catalogue avatar, the install and the camera's privacy settings. All but the
// webcam list, the catalogue avatar's load and the install run on the main thread.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/read.hpp"
#include "engine/vcam/capture.hpp"
#include "engine/vcam/catalogue.hpp"
#include "engine/vcam/install.hpp"
#include "engine/vcam/state.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "shell/camera_prefs.hpp"
#include "shell/camera_producer.hpp"
#include "shell/commands.hpp"
#include "shell/sound_settings.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam";
constexpr uint32_t kMaxDelayMs = 4000;

CommandReply status_reply(VcamShared& shared) {
  return vcam_status_json(vcam_status_snapshot(shared));
}

bool listed_camera(platform::App& app, std::string_view id) {
  auto layer = app.state<CameraCaptureSlot>().get();
  if (!layer) return false;
  const std::vector<WebcamEntry> cameras = webcam_list(*layer);
  return std::any_of(cameras.begin(), cameras.end(),
                     [&](const WebcamEntry& camera) { return camera.id == id; });
}

}  // namespace

// The common tail of the three preference commands: store, save, count the change, mirror the
// preferences into the status (and the state that follows when a camera is installed).
VcamStatus vcam_prefs_update(VcamShared& shared, const std::function<void(Prefs&)>& change) {
  Prefs copy = shared.prefs.with([&](Prefs& prefs) {
    change(prefs);
    return prefs;
  });
  shared.prefs_touched.store(true);
  vcam_prefs_save(shared, copy);
  shared.generation.fetch_add(1);
  vcam_update_status(shared, [&](VcamStatus& status) {
    status.enabled = copy.enabled;
    status.source = copy.source;
    status.camera_id = copy.camera_id;
    if (status.installed) {
      status.state = copy.enabled ? VcamState::Starting : VcamState::Off;
      status.error.reset();
    }
  });
  vcam_face_link_sync(shared);
  return vcam_status_snapshot(shared);
}

void add_camera_commands(CommandBodies& bodies) {
  auto shared_of = [](platform::App& app) -> VcamShared& { return app.state<VcamShared>(); };
  bodies["vcam_status"] = [=](platform::App& app, const CommandArgs&) -> CommandReply {
    return status_reply(shared_of(app));
  };
  bodies["vcam_set_enabled"] = [=](platform::App& app, const CommandArgs& args) -> CommandReply {
    bool enabled = args.boolean("enabled");
    return vcam_status_json(
        vcam_prefs_update(shared_of(app), [&](Prefs& prefs) { prefs.enabled = enabled; }));
  };
  bodies["vcam_set_source"] = [=](platform::App& app, const CommandArgs& args) -> CommandReply {
    auto source = vcam_source_parse(args.text("source"));
    if (!source) {
      return std::unexpected(json::invalid_args("source", "vcam_set_source", source.error()));
    }
    return vcam_status_json(
        vcam_prefs_update(shared_of(app), [&](Prefs& prefs) { prefs.source = *source; }));
  };
  bodies["vcam_set_camera"] = [=](platform::App& app, const CommandArgs& args) -> CommandReply {
    // Null, missing and empty alike choose no camera.
    const std::string text = args.text("id");
    std::optional<std::string> id;
    if (!text.empty()) {
      // The id is saved and later handed to the capture layer: only one the list offers now.
      if (!listed_camera(app, text))
        return std::unexpected(
            json::invalid_args("id", "vcam_set_camera", "no camera with that id"));
      id = text;
    }
    return vcam_status_json(
        vcam_prefs_update(shared_of(app), [&](Prefs& prefs) { prefs.camera_id = id; }));
  };
  bodies["vcam_set_delay"] = [=](platform::App& app, const CommandArgs& args) -> CommandReply {
    uint32_t ms = std::min(args.u32("ms"), kMaxDelayMs);
    shared_of(app).delay_target_ms.store(ms);
    return std::string("null");
  };
  bodies["vcam_set_overlay"] = [=](platform::App& app, const CommandArgs& args) -> CommandReply {
    const nlohmann::json& rgba = args.value("rgba");
    uint32_t width = args.u32("width");
    uint32_t height = args.u32("height");
    std::optional<std::shared_ptr<const Overlay>> overlay;
    if (rgba.is_array() && width >= 1 && width <= 1200 && height >= 1 && height <= 200 &&
        rgba.size() == uint64_t{width} * height * 4) {
      auto made = std::make_shared<Overlay>();
      made->rgba.reserve(rgba.size());
      for (const auto& byte : rgba) made->rgba.push_back(byte.get<uint8_t>());
      made->width = width;
      made->height = height;
      overlay = std::move(made);
    }
    bool stored = overlay.has_value();
    shared_of(app).overlay.with([&](auto& slot) { slot = std::move(overlay); });
    return stored ? "true" : "false";
  };
  bodies["vcam_clear_bank_avatar"] = [=](platform::App& app, const CommandArgs&) -> CommandReply {
    vcam_set_bank_avatar(shared_of(app), std::nullopt, std::nullopt);
    return status_reply(shared_of(app));
  };
  bodies["vcam_list_cameras"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto layer = app.state<CameraCaptureSlot>().get();
    return webcam_list_json(layer ? webcam_list(*layer) : std::vector<WebcamEntry>{});
  };
  bodies["vcam_load_bank_avatar"] = [=](platform::App& app,
                                        const CommandArgs& args) -> CommandReply {
    BankAvatarRequest request{args.text("avatarId"), args.text("variation"), args.text("url"),
                              args.opt_u64("bytes"), args.opt_u32("fps")};
    VcamShared& shared = shared_of(app);
    std::optional<std::filesystem::path> cache;
    if (shared.app_handle() != nullptr) cache = app.services().env().cache_dir();
    auto loaded = vcam_load_bank_avatar(shared, request, cache);
    if (!loaded) return std::unexpected(loaded.error());
    return vcam_status_json(*loaded);
  };
  bodies["vcam_preview"] = [=](platform::App& app, const CommandArgs&) -> CommandReply {
    std::vector<uint8_t> preview = shared_of(app).preview.with([](const auto& p) { return p; });
    if (preview.empty()) return std::string("null");
    return CommandReply::raw(std::move(preview));
  };
  // Runs on the blocking pool, where the installer may wait for its elevated child.
  bodies["vcam_install"] = [=](platform::App& app, const CommandArgs&) -> CommandReply {
    auto system = camera_system(app);
    platform::App* handle = &app;
    return vcam_status_json(
        vcam_install(shared_of(app), *system, [handle] { vcam_start_producer(*handle); }));
  };
  bodies["vcam_open_privacy"] = [=](platform::App& app, const CommandArgs&) -> CommandReply {
    // The desktop's camera privacy panel, where the desktop has one; nothing otherwise.
    if (shared_of(app).app_handle() == nullptr) return std::string("null");
    auto launcher = program_launcher(app);
    if (auto program = launcher->find_program("gnome-control-center")) {
      if (auto started = launcher->start_program({*program, "camera"}); !started) {
        log::warn(kLog, "[vcam] camera privacy settings: {}", started.error());
      }
    }
    return std::string("null");
  };
}

}  // namespace tolvera
