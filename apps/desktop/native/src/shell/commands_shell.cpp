// What a page cannot do by itself: open addresses, use the clipboard and notifications, quit,
// drain received links, make and share room identifiers, steer a running room, and the facts
// about the running application.
//
// Thread contract: every body runs on the main thread. The room controls hold the engine lock
// only while they change the run and publish the status after releasing it. Page text (links,
// clipboard text, notifications) is never logged.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/identity.hpp"
#include "engine/record.hpp"
#include "engine/session/session.hpp"
#include "engine/status.hpp"
#include "engine/ticket.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "settings/languages.hpp"
#include "shell/app.hpp"
#include "shell/call_shortcut.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/run_events.hpp"
#include "shell/tray_menu.hpp"

// Where the virtual-cable driver pack and its licence live; configuration of the build.
#ifndef TOLVERA_VBCABLE_URL
#define TOLVERA_VBCABLE_URL "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack45.zip"
#endif
#ifndef TOLVERA_VBCABLE_TERMS_URL
#define TOLVERA_VBCABLE_TERMS_URL "https://vb-audio.com/Services/licensing.htm"
#endif

namespace tolvera {
namespace {

constexpr size_t kMaxCopyText = 2000;
constexpr size_t kMaxNotificationTitle = 200;
constexpr size_t kMaxNotificationBody = 500;
constexpr float kMaxRoomVolume = 1.5f;

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandReply null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

std::string web_base(platform::App& app) {
  return web_base_url(app.services().env().var("TOLVERA_WEB_URL"));
}

CommandReply open_web(platform::App& app, const CommandArgs& args) {
  std::string address = web_base(app);
  if (auto path = args.opt_text("path"); path && !path->empty()) {
    std::string_view rest = *path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    address += '/';
    address += rest;
  }
  return null_or(app.open_url(address));
}

CommandReply open_url(platform::App& app, const CommandArgs& args) {
  const std::string url = args.text("url");
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected("only http(s) urls");
  return null_or(app.open_url(url));
}

CommandReply copy_room_link(platform::App& app, const CommandArgs&) {
  auto link = room_share_link(app);
  if (!link) return std::unexpected(std::move(link.error()));
  return json_text(*link);
}

CommandReply link_room(platform::App& app, const CommandArgs&) {
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  if (std::string running = current_room_id(*record); !running.empty()) return json_text(running);
  auto pending = record->pendingLinkId.lock();
  // The same id until a start takes it, so a link shared before the start stays valid.
  if (!*pending || (*pending)->empty()) *pending = short_id_base64url(new_uuid_v4());
  return json_text(**pending);
}

CommandReply copy_text(platform::App& app, const CommandArgs& args) {
  const std::string text = args.text("text");
  if (text.empty() || text.size() > kMaxCopyText) return std::unexpected("invalid text");
  return null_or(app.write_clipboard_text(text));
}

CommandReply quit_app(platform::App& app, const CommandArgs&) {
  log::info(kLibTarget, "exit: quit_app asked by a page");
  engine_stop_now(*app.state<EngSlot>().get(app));
  quitting_flag.store(true);
  app.exit(0);
  return std::string("null");
}

CommandReply take_deep_links(platform::App& app, const CommandArgs&) {
  std::vector<std::string> links;
  {
    DeepLinks& queue = app.state<DeepLinks>();
    MutexLock lock(queue.mutex);
    links.swap(queue.links);
  }
  nlohmann::json out = nlohmann::json::array();
  for (std::string& link : links) out.push_back(std::move(link));
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandReply take_sala_links(platform::App& app, const CommandArgs&) {
  std::vector<SalaLink> links;
  {
    SalaLinks& queue = app.state<SalaLinks>();
    MutexLock lock(queue.mutex);
    links.swap(queue.links);
  }
  std::string out = "[";
  for (const SalaLink& link : links) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"room":{},"hear":{},"speak":{},"go":{},"invalid":{}}})",
                       json_text(link.room), json_text(link.hear), json_text(link.speak), link.go,
                       link.invalid);
  }
  out += ']';
  return out;
}

CommandReply notify_os(platform::App& app, const CommandArgs& args) {
  const std::string title = args.text("title");
  const std::string body = args.text("body");
  if (trim(title).empty() || title.size() > kMaxNotificationTitle ||
      body.size() > kMaxNotificationBody)
    return std::unexpected("invalid notification");
  return null_or(app.show_notification(title, body));
}

// Ten letters from a random UUID's first ten bytes: "abc-defg-hij".
CommandReply new_sala_id(platform::App&, const CommandArgs&) {
  const auto bytes = new_uuid_v4();
  std::string id;
  for (size_t i = 0; i < 10; ++i) {
    if (i == 3 || i == 7) id += '-';
    id += static_cast<char>('a' + bytes[i] % 26);
  }
  return json_text(id);
}

CommandReply set_sala_volume(platform::App& app, const CommandArgs& args) {
  const float volume = std::clamp(args.number("volume"), 0.0f, kMaxRoomVolume);
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  MutexLock lock(record->engineMutex);
  if (record->run && record->run->roomTracks) {
    for (const OutputGainsPtr& gains : record->run->roomTracks->gains())
      output_gains_set(*gains, volume, volume);
  }
  return std::string("null");
}

enum class RoomLang { Hears, Speaks };

CommandReply set_room_language(platform::App& app, std::string_view given, RoomLang which) {
  const std::string code(trim(given));
  if (!is_supported_lang(code)) return std::unexpected("invalid_language");
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  {
    MutexLock lock(record->engineMutex);
    if (!record->run) return std::unexpected("not_running");
    Engine& run = *record->run;
    if (!run.roomJoin) return std::unexpected("not_in_sala");
    if (which == RoomLang::Hears && run.roomHears) {
      MutexLock text_lock(run.roomHears->mutex);
      run.roomHears->text = code;
    }
    SessionControl message = which == RoomLang::Hears
                                 ? SessionControl{SessionControl::Hears{code}}
                                 : SessionControl{SessionControl::Speaks{code}};
    if (!run.roomControl || !session_send_control(*run.roomControl, std::move(message)))
      return std::unexpected("session_closed");
    (which == RoomLang::Hears ? run.roomJoin->hears : run.roomJoin->speaks) = code;
  }
  publish_engine_state(*record);
  return std::string("null");
}

CommandReply set_preview_hold(platform::App& app, const CommandArgs& args) {
  const bool on = args.boolean("on");
  std::shared_ptr<EngineRecord> record = app.state<EngSlot>().get(app);
  {
    MutexLock lock(record->engineMutex);
    if (!record->run) return std::string("false");
    record->run->micFlags->playbackHold.store(on);
    record->run->callFlags->playbackHold.store(on);
  }
  log::info(kLibTarget, "[preview] amostra de voz {}: captura em silêncio",
            on ? "tocando" : "parou");
  return std::string("true");
}

nlohmann::json env_text_or_null(const platform::Environment& env, std::string_view name) {
  auto value = env.var(name);
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Without a usable https backend and a plausible key the pages do not build their client.
bool production_config_missing(const BackendConfig& config) {
  return config.address.size() < 8 || !config.address.starts_with("https://") ||
         config.anon_key.size() < 20;
}

CommandReply app_info(platform::App& app, const CommandArgs&) {
  const platform::Environment& env = app.services().env();
  nlohmann::json info = nlohmann::json::object();
  info["version"] = std::string(kAppVersion);
  info["callShortcut"] = call_shortcut_registered.load();
  info["devPhone"] = false;
  info["platform"] = "linux";
  info["loopbackSupported"] = true;
  info["bar"] = {{"margin", 32.0}, {"width", 190.0}, {"height", 101.0}};
  info["devView"] = env_text_or_null(env, "VQ_ISLAND_VIEW");
  info["webUrl"] = web_base_url(env.var("TOLVERA_WEB_URL"));
  info["systemLocale"] = env.ui_language();
  info["supabaseUrl"] = backend_config(env).address;
  info["supabaseAnonKey"] = backend_config(env).anon_key;
  info["serverUrlOverride"] = env.var("VQ_SERVER_URL").value_or("");
  info["deepLinkScheme"] = "tolvera";
  info["forcePhase"] = env_text_or_null(env, "VQ_FORCE_PHASE");
  info["systemLang"] = os_lang_code(env);
  info["releaseBuild"] = true;
  info["productionConfigMissing"] = production_config_missing(backend_config(env));
  info["updateAuto"] = env.var("VQ_UPDATE_AUTO") == std::optional<std::string>("1");
  info["vbcableUrl"] = TOLVERA_VBCABLE_URL;
  info["vbcableTermsUrl"] = TOLVERA_VBCABLE_TERMS_URL;
  return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void add_shell_commands(CommandBodies& bodies) {
  bodies["open_web"] = &open_web;
  bodies["open_url"] = &open_url;
  bodies["copy_room_link"] = &copy_room_link;
  bodies["link_room"] = &link_room;
  bodies["copy_text"] = &copy_text;
  bodies["quit_app"] = &quit_app;
  bodies["take_deep_links"] = &take_deep_links;
  bodies["notify_os"] = &notify_os;
  bodies["new_sala_id"] = &new_sala_id;
  bodies["take_sala_links"] = &take_sala_links;
  bodies["set_sala_volume"] = &set_sala_volume;
  bodies["set_sala_hears"] = [](platform::App& app, const CommandArgs& args) {
    return set_room_language(app, args.text("hears"), RoomLang::Hears);
  };
  bodies["set_sala_speaks"] = [](platform::App& app, const CommandArgs& args) {
    return set_room_language(app, args.text("speaks"), RoomLang::Speaks);
  };
  bodies["set_preview_hold"] = &set_preview_hold;
  bodies["app_info"] = &app_info;
}

}  // namespace tolvera
