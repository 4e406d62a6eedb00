#include "shell/caption_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/json/record.hpp"
#include "engine/net/http.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "shell/commands.hpp"
#include "shell/windows.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLabel = "captions";
constexpr std::string_view kIsland = "main";
// How long the panel keeps the size its rows gave it once they stop changing.
constexpr int64_t kHoldSizeMs = 2'000;

CaptionStrings english_strings() {
  return {"Captions",     "Captions appear here when someone speaks",
          "translating…", "Close captions",
          "Drag to move", "Drag to resize"};
}

int64_t now_ms(platform::App& app) {
  return static_cast<int64_t>(platform::unix_time_ms(app.services().clock()));
}

bool same_but_hold(platform::CaptionBoard a, const platform::CaptionBoard& b) {
  a.hold_size = b.hold_size;
  return a == b;
}

void refresh(platform::App& app);

// Every board goes out from the main thread, so that one composed later is never shown
// before one composed earlier.
void refresh_on_main(platform::App& app) {
  (void)app.run_on_main_thread([&app] { refresh(app); });
}

void refresh(platform::App& app) {
  CaptionWindow& window = app.state<CaptionWindow>();
  const int64_t now = now_ms(app);
  platform::CaptionBoard board;
  {
    auto in = window.inner.lock();
    if (!in->open) return;
    board = in->model.compose(in->mode, now, in->me, in->strings, in->height);
    if (!in->shown || !same_but_hold(*in->shown, board)) in->changed_at = now;
    // Held only while its rows keep changing, where the layout holds at all ("below").
    const int64_t held = board.hold_size ? in->changed_at + kHoldSizeMs - now : 0;
    board.hold_size = held > 0;
    std::optional<int64_t> wake = in->model.next_wake(now);
    if (held > 0) wake = std::min(wake.value_or(held), held);
    platform::Timers& timers = app.services().runtime().timers();
    if (in->wake) timers.cancel(*in->wake);
    in->wake.reset();
    if (wake)
      in->wake = timers.after(std::chrono::milliseconds(std::max<int64_t>(*wake, 1)),
                              [&app] { refresh_on_main(app); });
    if (in->shown == board) return;
    in->shown = board;
  }
  if (auto shown = app.show_caption_board(kLabel, std::move(board)); !shown)
    log::debug(kLibTarget, "captions board: {}", shown.error());
}

void refresh_pill(platform::App& app);

void refresh_pill_on_main(platform::App& app) {
  (void)app.run_on_main_thread([&app] { refresh_pill(app); });
}

// Composes the pill's board and shows it over the island's page; answers the size its rows
// take, and tells the page when that changed without its asking (the held size let go).
std::optional<platform::LogicalSize> show_pill(platform::App& app) {
  CaptionWindow& window = app.state<CaptionWindow>();
  const int64_t now = now_ms(app);
  platform::CaptionBoard board;
  {
    auto in = window.inner.lock();
    CaptionWindow::Pill& pill = in->pill;
    board = compose_pill(pill.pair, pill.live, now, in->me, in->strings);
    if (!pill.shown || pill.shown->rows != board.rows) pill.changed_at = now;
    const int64_t held = pill.changed_at + kHoldSizeMs - now;
    board.hold_size = held > 0;
    if (const auto& t = pill.timer) {
      board.tag = platform::CaptionTag{
          {t->x, t->y, t->width, t->height}, t->text, t->r, t->g, t->b, t->scale, t->opacity};
    }
    if (pill.slot) {
      board.slot = {pill.slot->x, pill.slot->y, pill.slot->width, pill.slot->height};
      board.scale = pill.slot->scale;
      board.alpha = pill.slot->opacity;
    }
    std::optional<int64_t> wake = pill_next_wake(pill.pair, pill.live, now);
    if (held > 0) wake = std::min(wake.value_or(held), held);
    platform::Timers& timers = app.services().runtime().timers();
    if (pill.wake) timers.cancel(*pill.wake);
    pill.wake.reset();
    if (wake)
      pill.wake = timers.after(std::chrono::milliseconds(std::max<int64_t>(*wake, 1)),
                               [&app] { refresh_pill_on_main(app); });
    if (pill.shown == board && pill.told) return pill.told;
    pill.shown = board;
  }
  auto place = app.show_caption_board(kIsland, std::move(board));
  if (!place) {
    log::debug(kLibTarget, "pill captions: {}", place.error());
    window.inner.lock()->pill.shown.reset();  // tried again at the next change or wake
    return std::nullopt;
  }
  return place->content;
}

void refresh_pill(platform::App& app) {
  const std::optional<platform::LogicalSize> size = show_pill(app);
  if (!size) return;
  {
    auto in = app.state<CaptionWindow>().inner.lock();
    if (in->pill.told == size) return;
    in->pill.told = size;
  }
  (void)app.emit_to(kIsland, "vq://pill-captions",
                    fmt::format(R"({{"width":{},"height":{}}})", size->width, size->height));
}

// Feeds the model while the window is open; with captions in the island nothing is kept.
void follow(platform::App& app, std::string_view event,
            void (*apply)(CaptionBoardModel&, const nlohmann::json&, int64_t)) {
  auto listened = app.listen(event, [&app, apply](std::string_view payload) {
    CaptionWindow& window = app.state<CaptionWindow>();
    {
      auto in = window.inner.lock();
      if (!in->open) return;
      const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
      if (value.is_discarded()) return;
      apply(in->model, value, now_ms(app));
    }
    refresh(app);
  });
  if (!listened) log::warn(kLibTarget, "captions board: {}: {}", event, listened.error());
}

// The account's picture is a web address and the board draws a local file: fetched once per
// address on the blocking pool into the cache folder. The bubble keeps its letter until then,
// and for good when the fetch fails.
void fetch_picture(platform::App& app, std::string url) {
  if (!url.starts_with("https://")) return;
  app.services().runtime().spawn_blocking([&app, url] {
    const std::optional<std::filesystem::path> dir = app.services().env().cache_dir();
    if (!dir) return;
    net::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(20);
    request.max_body = 4u << 20;
    net::http_trust_from_env(request);
    auto got = net::http_send(request);
    if (!got || got->status != 200 || got->body.empty()) {
      log::info(kLibTarget, "captions: the account's picture did not arrive ({})",
                got ? std::to_string(got->status) : got.error().text);
      return;
    }
    // Named by address: the painter keeps what it read from a file.
    const std::filesystem::path file =
        *dir / "account" / fmt::format("picture-{:016x}", std::hash<std::string>{}(url));
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::filesystem::path part = file.string() + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(got->body.data(), static_cast<std::streamsize>(got->body.size()));
      if (!out.flush()) return;
    }
    std::filesystem::rename(part, file, ec);
    if (ec) return;
    {
      auto in = app.state<CaptionWindow>().inner.lock();
      if (in->picture_url != url) return;
      in->me.picture = file.string();
    }
    refresh_on_main(app);
    refresh_pill_on_main(app);
  });
}

}  // namespace

const json::Record<CaptionTexts>& json_record(std::type_identity<CaptionTexts>) {
  using T = CaptionTexts;
  static const json::Record<CaptionTexts> record{
      "CaptionTexts",
      json::field("title", &T::title).required(),
      json::field("empty", &T::empty).required(),
      json::field("mtPending", &T::mtPending).required(),
      json::field("close", &T::close).required(),
      json::field("drag", &T::drag).required(),
      json::field("resize", &T::resize).required(),
      json::field("meName", &T::meName),
      json::field("meEmail", &T::meEmail),
      json::field("mePicture", &T::mePicture),
  };
  return record;
}

const json::Record<PillPair>& json_record(std::type_identity<PillPair>) {
  using T = PillPair;
  static const json::Record<PillPair> record{
      "PillPair",
      json::field("key", &T::key).required(),
      json::field("self", &T::self),
      json::field("srcLang", &T::srcLang),
      json::field("src", &T::src),
      json::field("dst", &T::dst),
      json::field("same", &T::same),
      json::field("mtPending", &T::mtPending),
      json::field("age", &T::age),
      json::field("voiceIn", &T::voiceIn),
  };
  return record;
}

const json::Record<PillLive>& json_record(std::type_identity<PillLive>) {
  using T = PillLive;
  static const json::Record<PillLive> record{
      "PillLive",
      json::field("key", &T::key).required(),
      json::field("self", &T::self),
      json::field("srcLang", &T::srcLang),
      json::field("text", &T::text),
      json::field("closing", &T::closing),
  };
  return record;
}

const json::Record<PillSlot>& json_record(std::type_identity<PillSlot>) {
  using T = PillSlot;
  static const json::Record<PillSlot> record{
      "PillSlot",
      json::field("x", &T::x).required(),
      json::field("y", &T::y).required(),
      json::field("width", &T::width).required(),
      json::field("height", &T::height).required(),
      json::field("scale", &T::scale),
      json::field("opacity", &T::opacity),
  };
  return record;
}

const json::Record<PillTimer>& json_record(std::type_identity<PillTimer>) {
  using T = PillTimer;
  static const json::Record<PillTimer> record{
      "PillTimer",
      json::field("x", &T::x).required(),
      json::field("y", &T::y).required(),
      json::field("width", &T::width).required(),
      json::field("height", &T::height).required(),
      json::field("text", &T::text).required(),
      json::field("r", &T::r),
      json::field("g", &T::g),
      json::field("b", &T::b),
      json::field("scale", &T::scale),
      json::field("opacity", &T::opacity),
  };
  return record;
}

platform::WindowConfig caption_window_config(platform::App& app) {
  platform::WindowConfig config;
  config.label = std::string(kLabel);
  config.title = "Legendas — Tolvera";
  config.visible = false;
  config.resizable = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.focus = false;
  config.skip_taskbar = true;
  config.shadow = false;
  config.background = platform::Rgba{0, 0, 0, 0};
  config.caption_board = true;
  config.on_board_place = [&app](const platform::CaptionBoardPlace& place) {
    HitList hits(std::in_place);
    for (const platform::LogicalRect& r : place.hits)
      hits->push_back({r.x, r.y, r.width, r.height});
    set_hit_list(app, &HitLists::captions, std::move(hits));
    bool taller = false;
    {
      auto in = app.state<CaptionWindow>().inner.lock();
      taller = in->height != place.window.height;
      in->height = place.window.height;
    }
    // "left" and "free" hold as many rows as their height allows.
    if (taller) refresh_on_main(app);
  };
  config.on_board_close = [&app] {
    if (auto saved = apply_settings_patch(app, {{"captionMode", "island"}}); !saved)
      log::warn(kLibTarget, "captions close: {}", saved.error());
  };
  return config;
}

void caption_window_mode(platform::App& app, std::string_view mode) {
  CaptionWindow& window = app.state<CaptionWindow>();
  bool listen = false;
  {
    auto in = window.inner.lock();
    in->mode = read_caption_mode(nlohmann::json(std::string(mode)));
    const bool open = in->mode != CaptionMode::island;
    if (!open) {
      // The next window starts from a fresh feed, as a new one always did.
      if (in->wake) app.services().runtime().timers().cancel(*in->wake);
      in->wake.reset();
      in->model = CaptionBoardModel{};
      in->height.reset();
    }
    if (!in->open && open && in->strings.title.empty()) in->strings = english_strings();
    in->open = open;
    in->shown.reset();
    listen = open && !std::exchange(in->listening, true);
  }
  if (listen) {
    follow(app, "vq://event",
           [](CaptionBoardModel& m, const nlohmann::json& v, int64_t now) { m.on_event(v, now); });
    follow(app, "vq://meeting-caption",
           [](CaptionBoardModel& m, const nlohmann::json& v, int64_t now) {
             m.on_meeting_caption(v, now);
           });
    follow(app, "vq://session",
           [](CaptionBoardModel& m, const nlohmann::json& v, int64_t) { m.on_session(v); });
  }
  refresh_on_main(app);
}

void caption_window_texts(platform::App& app, const CaptionTexts& texts) {
  bool fetch = false;
  {
    auto in = app.state<CaptionWindow>().inner.lock();
    in->strings = {texts.title, texts.empty, texts.mtPending,
                   texts.close, texts.drag,  texts.resize};
    in->me.name = texts.meName;
    in->me.email = texts.meEmail;
    if (in->picture_url != texts.mePicture) {
      in->picture_url = texts.mePicture;
      in->me.picture.clear();
      fetch = !texts.mePicture.empty();
    }
  }
  if (fetch) fetch_picture(app, texts.mePicture);
  refresh_on_main(app);
  refresh_pill_on_main(app);
}

platform::LogicalSize pill_captions(platform::App& app, std::optional<PillPair> pair,
                                    std::optional<PillLive> live) {
  const int64_t now = now_ms(app);
  {
    auto in = app.state<CaptionWindow>().inner.lock();
    CaptionWindow::Pill& pill = in->pill;
    if (in->strings.title.empty()) in->strings = english_strings();
    if (pair) {
      // The page's clock is not ours: its ages count from now. A pair sent again keeps the
      // moment it first came, so its fade does not wander with each send; a key used again by
      // a later run's sentence is a new pair.
      int64_t at = now - std::max<int64_t>(0, pair->age);
      if (pill.pair && pill.pair->key == pair->key && std::abs(pill.pair->at - at) < 2'000)
        at = pill.pair->at;
      std::optional<double> voice_until;
      if (pair->voiceIn && *pair->voiceIn > 0)
        voice_until = static_cast<double>(now + *pair->voiceIn);
      pill.pair = CaptionPair{.key = std::move(pair->key),
                              .self = pair->self,
                              .name = {},
                              .initials = {},
                              .src_lang = std::move(pair->srcLang),
                              .src = std::move(pair->src),
                              .dst = std::move(pair->dst),
                              .same = pair->same,
                              .mt_pending = pair->mtPending,
                              .at = at,
                              .voice_until = voice_until};
    } else {
      pill.pair.reset();
    }
    if (live)
      pill.live = CaptionLive{.key = std::move(live->key),
                              .self = live->self,
                              .name = {},
                              .initials = {},
                              .src_lang = std::move(live->srcLang),
                              .text = std::move(live->text),
                              .closing = live->closing};
    else
      pill.live.reset();
  }
  std::optional<platform::LogicalSize> size = show_pill(app);
  auto in = app.state<CaptionWindow>().inner.lock();
  if (size) in->pill.told = size;
  return in->pill.told.value_or(platform::LogicalSize{});
}

void pill_caption_slot(platform::App& app, std::optional<PillSlot> slot) {
  {
    auto in = app.state<CaptionWindow>().inner.lock();
    if (in->pill.slot == slot) return;
    in->pill.slot = slot;
  }
  refresh_pill(app);
}

void pill_timer(platform::App& app, std::optional<PillTimer> timer) {
  {
    auto in = app.state<CaptionWindow>().inner.lock();
    if (in->pill.timer == timer) return;
    in->pill.timer = std::move(timer);
  }
  refresh_pill(app);
}

}  // namespace tolvera
