#include "shell/meeting.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/build_info.hpp"
#include "base/json/write.hpp"
#include "base/text.hpp"
#include "engine/emit.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "shell/island_engine.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLabel = "meeting";
constexpr std::string_view kDefaultTitle = "Reunião — Tolvera";

// The first `n` code points of `text`, with invalid bytes made U+FFFD, so a remote text
// reaches the pages as bounded, well-formed text.
std::string cap_text(std::string_view text, size_t n) {
  std::string out;
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < text.size(); ++count)
    append_utf8(out, decode_utf8(text, pos));
  return out;
}

// `rest` split at "|" into at most `n` fields, the last taking the remainder.
std::vector<std::string_view> split_fields(std::string_view rest, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    out.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  out.push_back(rest);
  return out;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The host read from the raw authority: after the last "@", before the first ":", ASCII
// lower case. The parsed host must agree with it, so a disguised address cannot pass.
std::string raw_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find(':'));
  return ascii_lower(authority);
}

bool local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1";
}

bool local_media_allowed(platform::App& app) {
#ifndef NDEBUG
  (void)app;
  return true;
#else
  return app.services().env().var("TOLVERA_MEETING_LOCAL_MEDIA") == std::optional<std::string>("1");
#endif
}

platform::WindowConfig meeting_config(platform::App& app, std::string url) {
  platform::WindowConfig config;
  config.label = std::string(kLabel);
  config.url = std::move(url);
  config.title = std::string(kDefaultTitle);
  config.width = 1200;
  config.height = 760;
  config.min_width = 640;
  config.min_height = 420;
  config.background = platform::Rgba{0x11, 0x11, 0x14, 0xff};
  config.on_navigate = [&app](std::string_view target) { return meeting_navigation(app, target); };
  config.on_media_permission = [&app](std::string_view current) {
    return meeting_permission_granted(app, current);
  };
  config.on_title = [&app](std::string_view title) { on_meeting_title(app, title); };
  return config;
}

void place_new_meeting_window(platform::App& app) {
  auto saved = load_window_bounds(app.services().store(), kLabel);
  auto monitor = app.current_monitor(kLabel);
  if (saved && monitor && *monitor) {
    const MeetingPlace place = meeting_restore_place(*saved, **monitor);
    auto scale = app.window_scale_factor(kLabel);
    const double s = scale && *scale > 0 ? *scale : 1.0;
    (void)app.set_window_size(kLabel, {place.width / s, place.height / s});
    (void)app.set_window_position(kLabel, {place.x, place.y});
    if (saved->maximized) (void)app.maximize_window(kLabel);
  } else {
    (void)app.center_window(kLabel);
  }
  (void)app.focus_window(kLabel);
}

}  // namespace

std::optional<std::string> meeting_room(std::string_view room) {
  room = trim(room);
  if (room == "new") return std::string(room);
  if (room.size() < 4 || room.size() > 64) return std::nullopt;
  for (char c : room) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(room);
}

bool meeting_host_allowed(std::string_view url) {
  bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return false;
  std::string_view rest = url.substr(https ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A backslash is read as a path separator by some parsers and as text by others.
  if (authority.find('\\') != std::string_view::npos) return false;
  const std::string host = raw_host(authority);
  // Plain host names only: an escape or any other sign reads differently elsewhere.
  if (host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (ascii_lower(std::string_view(parsed->encoded_host())) != host) return false;
  if (ascii_lower(std::string_view(parsed->scheme())) != (https ? "https" : "http")) return false;
  if (local_host(host)) return true;
  if (!https) return false;
  return on_product_domain(host);
}

bool on_product_domain(std::string_view host) {
  return host == kProductWebDomain ||
         (host.size() > kProductWebDomain.size() && host.ends_with(kProductWebDomain) &&
          host[host.size() - kProductWebDomain.size() - 1] == '.');
}

std::optional<MeetingStatusTitle> parse_meeting_status_title(std::string_view title) {
  if (!title.starts_with("VQ|")) return std::nullopt;
  auto fields = split_fields(title.substr(3), 3);
  auto people = parse_unsigned<uint32_t>(fields[0]);
  if (!people || fields.size() < 2) return std::nullopt;
  MeetingStatusTitle out;
  out.people = *people;
  out.muted = fields[1] == "1";
  if (fields.size() > 2) out.title = cap_text(trim(fields[2]), 120);
  return out;
}

std::optional<MeetingCaptionTitle> parse_meeting_caption_title(std::string_view title) {
  if (!title.starts_with("VQC|")) return std::nullopt;
  auto fields = split_fields(title.substr(4), 7);
  auto seq = parse_unsigned<uint64_t>(fields[0]);
  if (!seq || fields.size() < 6) return std::nullopt;
  MeetingCaptionTitle out;
  out.seq = *seq;
  out.self = fields[1] == "1";
  out.srcLang = cap_text(trim(fields[2]), 8);
  out.lang = cap_text(trim(fields[3]), 8);
  out.name = cap_text(fields[4], 60);
  out.src = cap_text(fields[5], 280);
  if (fields.size() > 6) out.text = cap_text(fields[6], 280);
  return out;
}

void on_meeting_title(platform::App& app, std::string_view title) {
  if (auto status = parse_meeting_status_title(title)) {
    const std::string_view shown = trim(status->title);
    (void)app.set_window_title(
        kLabel, shown.empty() ? std::string(kDefaultTitle) : std::string(shown) + " — Tolvera");
    MeetingState& state = app.state<MeetingState>();
    {
      MutexLock lock(state.mutex);
      if (state.info) {
        state.info->people = status->people;
        state.info->muted = status->muted;
        state.info->title = status->title;
      }
    }
    emit_meeting_info(app);
    return;
  }
  auto caption = parse_meeting_caption_title(title);
  if (!caption || (caption->src.empty() && caption->text.empty())) return;
  std::string out = "{";
  bool any = false;
  json_field_u64(out, any, "seq", caption->seq);
  json_field_bool(out, any, "self", caption->self);
  json_field_text(out, any, "srcLang", caption->srcLang);
  json_field_text(out, any, "lang", caption->lang);
  json_field_text(out, any, "name", caption->name);
  json_field_text(out, any, "src", caption->src);
  json_field_text(out, any, "text", caption->text);
  out += '}';
  (void)app.emit("vq://meeting-caption", out);
}

platform::NavigationVerdict meeting_navigation(platform::App& app, std::string_view target) {
  using V = platform::NavigationVerdict;
  if (meeting_host_allowed(target)) return V::Allow;
  if (target == kGoogleSignInOrigin ||
      (target.starts_with(kGoogleSignInOrigin) &&
       target.substr(kGoogleSignInOrigin.size()).starts_with('/'))) {
    log::warn(kLibTarget, "meeting window: sign-in blocked");
    const std::string login = std::string(kRoomsOrigin) + "/login?next=%2Fnew%3Fembed%3Dapp";
    if (window_exists(app, kLabel) && boost::urls::parse_uri(login))
      app.services().runtime().spawn([&app, login] { (void)app.load_window_url(kLabel, login); });
    return V::Refuse;
  }
  if (target.starts_with("http://") || target.starts_with("https://")) return V::OpenExternally;
  return V::Refuse;
}

bool meeting_permission_granted(platform::App& app, std::string_view current_url) {
  if (!meeting_host_allowed(current_url)) return false;
  std::string_view rest = current_url.substr(current_url.find("//") + 2);
  if (local_host(raw_host(rest.substr(0, rest.find_first_of("/?#")))))
    return local_media_allowed(app);
  return true;
}

MeetingPlace meeting_restore_place(const Bounds& saved, const platform::Monitor& monitor) {
  const int64_t mx = monitor.position.x, my = monitor.position.y;
  const int64_t mw = monitor.size.width, mh = monitor.size.height;
  const int64_t w = std::max<int64_t>(320, std::min<int64_t>(saved.w, mw));
  const int64_t h = std::max<int64_t>(320, std::min<int64_t>(saved.h, mh));
  auto clamp_edge = [](int64_t v, int64_t lo, int64_t extent, int64_t size) {
    if (v < lo) return lo;
    return std::min(v, std::max(lo + extent - size, lo));
  };
  return {static_cast<int32_t>(clamp_edge(saved.x, mx, mw, w)),
          static_cast<int32_t>(clamp_edge(saved.y, my, mh, h)), static_cast<uint32_t>(w),
          static_cast<uint32_t>(h)};
}

std::string write_meeting_info(const MeetingInfo& info) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "room", info.room);
  json_field_u64(out, any, "since", info.since);
  json_field_u64(out, any, "people", info.people);
  json_field_bool(out, any, "muted", info.muted);
  json_field_text(out, any, "title", info.title);
  json_field_bool(out, any, "open", info.open);
  out += '}';
  return out;
}

MeetingInfo meeting_status_now(platform::App& app) {
  MeetingState& state = app.state<MeetingState>();
  MutexLock lock(state.mutex);
  return state.info.value_or(MeetingInfo{});
}

void emit_meeting_info(platform::App& app) {
  (void)app.emit("vq://meeting", write_meeting_info(meeting_status_now(app)));
}

void pause_for_meeting_task(platform::App& app) {
  auto engine = shell_engine(app);
  if (!engine->running()) return;
  const bool room = engine->room_run();
  MeetingState& state = app.state<MeetingState>();
  bool recorded = false;
  {
    MutexLock lock(state.mutex);
    recorded = state.info.has_value();
  }
  if (!recorded) state.resume_after_meeting.store(!room);
  engine->stop_now();
}

void resume_after_meeting_step(platform::App& app) {
  auto engine = shell_engine(app);
  if (engine->running()) return;
  {
    MeetingState& state = app.state<MeetingState>();
    MutexLock lock(state.mutex);
    if (state.info) return;
  }
  if (auto started = engine->start(); !started) {
    log::warn(kLibTarget, "resume after the meeting failed: {}", started.error());
    (void)emit_log_event(app, "não foi possível religar depois da reunião: " + started.error());
    return;
  }
  std::string line;
  json_write_string(line, "reunião fechada: tradução do PC religada");
  (void)app.emit("vq://log", line);
}

void resume_after_meeting_task(platform::App& app) {
  platform::Runtime& runtime = app.services().runtime();
  runtime.timers().after(std::chrono::milliseconds(600), [&app, &runtime] {
    runtime.spawn_blocking([&app] { resume_after_meeting_step(app); });
  });
}

std::expected<void, std::string> open_meeting(platform::App& app, std::string_view room_arg,
                                              std::string_view url_arg) {
  auto room = meeting_room(room_arg);
  const std::string url(trim(url_arg));
  if (!room || !meeting_host_allowed(url)) return std::unexpected(std::string("invalid_meeting"));
  MeetingState& state = app.state<MeetingState>();
  auto engine = shell_engine(app);
  const bool was_running = engine->running();
  pause_for_meeting_task(app);
  bool same = false;
  {
    MutexLock lock(state.mutex);
    same = state.info && state.info->room == *room;
  }
  if (window_exists(app, kLabel)) {
    auto shown = app.window_url(kLabel);
    bool on_login = false;
    if (shown)
      if (auto parsed = boost::urls::parse_uri(*shown))
        on_login = std::string_view(parsed->encoded_path()) == "/login";
    if (on_login || !same) (void)app.load_window_url(kLabel, url);
    (void)app.focus_window(kLabel);
  } else {
    if (auto built = app.create_window(meeting_config(app, url)); !built) {
      // A meeting that never opened leaves no start pending for later; the translation it
      // stopped runs again now.
      if (state.resume_after_meeting.exchange(false) && was_running) (void)engine->start();
      return std::unexpected("meeting window: " + built.error());
    }
    place_new_meeting_window(app);
  }
  if (!same) {
    MutexLock lock(state.mutex);
    MeetingInfo info;
    info.room = *room;
    info.since = platform::unix_time_ms(app.services().clock());
    info.open = true;
    state.info = std::move(info);
  }
  emit_meeting_info(app);
  return {};
}

void close_meeting_window(platform::App& app) {
  if (window_exists(app, kLabel)) {
    WindowState window{std::string(kLabel), std::nullopt, std::nullopt, std::nullopt};
    if (auto p = app.window_outer_position(kLabel)) window.outerPosition = ScreenPoint{p->x, p->y};
    if (auto s = app.window_outer_size(kLabel)) window.outerSize = std::pair{s->width, s->height};
    if (auto f = app.window_flags(kLabel)) window.maximized = f->maximized;
    save_window_bounds(app.services().store(), window);
    (void)app.destroy_window(kLabel);
  }
  MeetingState& state = app.state<MeetingState>();
  std::optional<MeetingInfo> taken;
  {
    MutexLock lock(state.mutex);
    taken = std::exchange(state.info, std::nullopt);
  }
  if (!taken) {
    state.resume_after_meeting.store(false);
    return;
  }
  emit_meeting_info(app);
  if (state.resume_after_meeting.exchange(false) && !quitting_flag.load())
    resume_after_meeting_task(app);
}

void close_meeting_for_start(platform::App& app) {
  app.state<MeetingState>().resume_after_meeting.store(false);
  close_meeting_window(app);
}

}  // namespace tolvera
