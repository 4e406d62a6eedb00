#include "shell/context.hpp"

#include "base/build_info.hpp"
#include "engine/ticket.hpp"
#include "platform/paths.hpp"

#ifndef TOLVERA_UPDATE_PUBKEY
#define TOLVERA_UPDATE_PUBKEY ""
#endif
#ifndef TOLVERA_WEB_BASE_URL
#define TOLVERA_WEB_BASE_URL ""
#endif
#ifndef TOLVERA_BACKEND_URL
#define TOLVERA_BACKEND_URL ""
#endif

namespace tolvera {
namespace {

using platform::Rgba;
using platform::WindowConfig;

constexpr Rgba kOpaqueBlack{0, 0, 0, 255};

std::vector<WindowConfig> window_table() {
  std::vector<WindowConfig> windows;

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tolvera";
  main.width = 190;
  main.height = 101;
  main.visible = true;
  main.decorations = false;
  main.transparent = true;
  main.always_on_top = true;
  main.skip_taskbar = true;
  main.resizable = false;
  main.maximizable = false;
  main.minimizable = false;
  main.shadow = false;
  // The pill's captions are drawn by the program over the page (pill_captions).
  main.caption_overlay = true;
  windows.push_back(main);

  WindowConfig settings;
  settings.label = "settings";
  settings.url = "settings.html";
  settings.title = "Ajustes \u2014 Tolvera";
  settings.width = 780;
  settings.height = 640;
  settings.min_width = 640;
  settings.min_height = 480;
  settings.visible = false;
  settings.center = true;
  settings.background = kOpaqueBlack;
  windows.push_back(settings);

  WindowConfig login;
  login.label = "login";
  login.url = "login.html";
  login.title = "Tolvera";
  login.width = 420;
  login.height = 560;
  login.visible = false;
  // The sign-in page runs at every start: it shows its window only when no one is signed in.
  login.load_hidden = true;
  login.center = true;
  login.decorations = false;
  login.transparent = true;
  login.resizable = false;
  login.maximizable = false;
  login.minimizable = true;
  login.shadow = false;
  login.opaque_page = true;  // the page's black frame fills the window
  // The page's "loading" screen: black, the ink-coloured spinner in the middle of the space
  // under its 40 px header.
  login.loading_look = WindowConfig::LoadingLook{
      .background = kOpaqueBlack, .mark = {0xf5, 0xf5, 0xf7, 255}, .mark_x = 210, .mark_y = 300};
  windows.push_back(login);

  WindowConfig agenda;
  agenda.label = "agenda";
  agenda.url = "agenda.html";
  agenda.title = "Agenda \u2014 Tolvera";
  agenda.width = 980;
  agenda.height = 680;
  agenda.min_width = 560;
  agenda.min_height = 440;
  agenda.visible = false;
  agenda.background = kOpaqueBlack;
  windows.push_back(agenda);

  WindowConfig sala;
  sala.label = "sala";
  sala.url = "sala.html";
  sala.title = "Sala \u2014 Tolvera";
  sala.width = 460;
  sala.height = 640;
  sala.min_width = 380;
  sala.min_height = 480;
  sala.visible = false;
  sala.background = kOpaqueBlack;
  windows.push_back(sala);

  return windows;
}

// Framework commands granted to the pages, by group ("plugin:<group>|<command>").
struct Group {
  const char* name;
  std::initializer_list<const char*> commands;
};

std::vector<std::string> granted_commands() {
  static const Group kGroups[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_position",
        "set_size",
        "set_title",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title"}},
  };
  std::vector<std::string> out;
  for (const Group& group : kGroups)
    for (const char* command : group.commands)
      out.push_back(std::string("plugin:") + group.name + "|" + command);
  return out;
}

std::string trim_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

platform::UpdaterConfig updater_config() {
  platform::UpdaterConfig config;
  std::string web = TOLVERA_WEB_BASE_URL;
  if (web.empty()) web = web_base_url(std::nullopt);
  config.endpoints = {
      trim_slash(web) + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}",
      trim_slash(TOLVERA_BACKEND_URL) + "/storage/v1/object/public/vq-releases/updater.json"};
  config.pubkey = TOLVERA_UPDATE_PUBKEY;
  config.install_mode = "passive";
  return config;
}

platform::AppContext build_app_context() {
  platform::AppContext context;
  context.identifier = platform::kAppIdentifier;
  context.product_name = "Tolvera";
  context.version = std::string(kAppVersion);
  context.package_name = "tolvera-translate";
  context.description =
      "Tolvera Translate - tradutor de voz em tempo real para qualquer app de chamada";
  context.deep_link_schemes = {"tolvera"};
  context.windows = window_table();
  // The run-time "meeting" window shows a remote site and is deliberately not named here.
  context.capabilities = {
      {"default", {"agenda", "captions", "login", "main", "sala", "settings"}, granted_commands()}};
  context.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.updater = updater_config();
  context.assets = embedded_page_files();
  return context;
}

}  // namespace tolvera
