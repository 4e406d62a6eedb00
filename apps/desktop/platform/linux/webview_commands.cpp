#include "webview_commands.hpp"

#include <nlohmann/json.hpp>

#include "webview_origin.hpp"

namespace tolvera::platform::linux_backend {
namespace {

using Reply = std::expected<CommandReply, std::string>;
using nlohmann::json;

struct Call {
  WindowHost& host;
  GtkWindow* window;
  const AppContext& context;
  const std::string& label;
  const json& args;
};

Reply done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply{std::string("null")};
}

Reply answer(std::string json_text) {
  return CommandReply{std::move(json_text)};
}

double number(const Call& c, const char* key) {
  return c.args.value(key, 0.0);
}

Reply begin_drag(const Call& c, bool resize) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  if (resize) {
    gtk_window_begin_resize_drag(c.window, GDK_WINDOW_EDGE_SOUTH_EAST, 1, x, y, GDK_CURRENT_TIME);
  } else {
    gtk_window_begin_move_drag(c.window, 1, x, y, GDK_CURRENT_TIME);
  }
  return CommandReply{std::string("null")};
}

Reply frame_position(const Call& c) {
  auto position = *c.host.outer_position(c.label);
  return answer(json{{"x", position.x}, {"y", position.y}}.dump());
}

Reply size_answer(PhysicalSize size) {
  return answer(json{{"width", size.width}, {"height", size.height}}.dump());
}

Reply current_monitor(const Call& c) {
  auto monitor = *c.host.current_monitor(c.label);
  if (!monitor) return CommandReply{std::string("null")};
  const Monitor& m = *monitor;
  return answer(json{{"name", m.name},
                     {"position", {{"x", m.position.x}, {"y", m.position.y}}},
                     {"size", {{"width", m.size.width}, {"height", m.size.height}}},
                     {"workArea",
                      {{"position", {{"x", m.work_position.x}, {"y", m.work_position.y}}},
                       {"size", {{"width", m.work_size.width}, {"height", m.work_size.height}}}}},
                     {"scaleFactor", m.scale_factor}}
                    .dump());
}

Reply open_url(const Call& c) {
  std::string url = c.args.value("url", "");
  if (!opener_allows(c.context, url)) return std::unexpected("url not allowed: " + url);
  open_externally(url);
  return CommandReply{std::string("null")};
}

struct FrameworkCommand {
  std::string_view name;
  Reply (*run)(const Call&);
};

// Both positions answer the frame's top-left corner.
constexpr FrameworkCommand kCommands[] = {
    {"plugin:window|show", [](const Call& c) { return done(c.host.show(c.label)); }},
    {"plugin:window|hide", [](const Call& c) { return done(c.host.hide(c.label)); }},
    {"plugin:window|set_focus", [](const Call& c) { return done(c.host.focus(c.label)); }},
    {"plugin:window|set_title",
     [](const Call& c) { return done(c.host.set_title(c.label, c.args.value("title", ""))); }},
    {"plugin:window|set_size",
     [](const Call& c) {
       return done(c.host.set_size(c.label, {number(c, "width"), number(c, "height")}));
     }},
    {"plugin:window|set_position",
     [](const Call& c) {
       return done(c.host.set_position(
           c.label, {static_cast<int32_t>(number(c, "x")), static_cast<int32_t>(number(c, "y"))}));
     }},
    {"plugin:window|start_dragging", [](const Call& c) { return begin_drag(c, false); }},
    {"plugin:window|start_resize_dragging", [](const Call& c) { return begin_drag(c, true); }},
    {"plugin:window|outer_position", &frame_position},
    {"plugin:window|inner_position", &frame_position},
    {"plugin:window|outer_size",
     [](const Call& c) { return size_answer(*c.host.outer_size(c.label)); }},
    {"plugin:window|inner_size",
     [](const Call& c) { return size_answer(*c.host.inner_size(c.label)); }},
    {"plugin:window|scale_factor",
     [](const Call& c) { return answer(json(*c.host.scale_factor(c.label)).dump()); }},
    {"plugin:window|is_visible",
     [](const Call& c) { return answer(json(*c.host.visible(c.label)).dump()); }},
    {"plugin:window|is_focused",
     [](const Call& c) {
       return answer(json(static_cast<bool>(gtk_window_is_active(c.window))).dump());
     }},
    {"plugin:window|title",
     [](const Call& c) { return answer(json(gtk_window_get_title(c.window)).dump()); }},
    {"plugin:window|current_monitor", &current_monitor},
    {"plugin:opener|open_url", &open_url},
};

}  // namespace

std::expected<CommandReply, std::string> run_framework_command(WindowHost& host, GtkWindow* window,
                                                               const AppContext& context,
                                                               const CommandInvocation& call) {
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  for (const FrameworkCommand& command : kCommands) {
    if (command.name == call.command)
      return command.run(Call{host, window, context, call.window_label, args});
  }
  return std::unexpected(call.command + " is not available");
}

}  // namespace tolvera::platform::linux_backend
