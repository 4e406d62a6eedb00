// The tray: the drawn icon, the texts and their reader, how the menu, tooltip and icon follow
// the phase, the engine and the pages, and what the menu entries do.
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "engine/record.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/run_events.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_menu.hpp"
#include "shell/tray_texts.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;
using platform::fake::FakeTrayIcon;

const std::filesystem::path kGolden = TOLVERA_TRAY_GOLDEN_DIR;

std::array<uint8_t, 4> pixel(const platform::TrayImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, SizeFollowsTheDisplayScale) {
  const std::pair<double, uint32_t> cases[] = {{1.0, 16}, {1.125, 20}, {1.25, 20},
                                               {1.5, 24}, {1.75, 32},  {2.0, 32},
                                               {0.0, 16}, {-3.0, 16},  {1e12, 32}};
  for (auto [scale, size] : cases) EXPECT_EQ(tray_icon_size(scale), size) << scale;
}

TEST(TrayIcon, ToneTextsMapExactly) {
  const std::pair<const char*, TrayTone> cases[] = {
      {"on", TrayTone::On},       {"busy", TrayTone::Busy}, {"warn", TrayTone::Warn},
      {"alert", TrayTone::Alert}, {"BUSY", TrayTone::Off},  {"", TrayTone::Off},
      {"off", TrayTone::Off}};
  for (auto [text, tone] : cases) EXPECT_EQ(tray_tone_from_text(text), tone) << text;
}

TEST(TrayIcon, DotArcGapAndEdges) {
  // 32 px: 85/32 units a pixel. The dot's centre (74, 26) falls in pixel (25, 6), fully inside.
  auto on_dark = draw_tray_icon(TrayTone::On, false, 32);
  ASSERT_EQ(on_dark.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(pixel(on_dark, 25, 6), (std::array<uint8_t, 4>{118, 185, 0, 255}));
  EXPECT_EQ(pixel(draw_tray_icon(TrayTone::On, true, 32), 25, 6),
            (std::array<uint8_t, 4>{94, 154, 0, 255}));
  EXPECT_EQ(pixel(on_dark, 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // A point on the arc's middle circle, away from the dot: (44 - 27, 56) → pixel (3, 17).
  EXPECT_EQ(pixel(on_dark, 3, 17), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(draw_tray_icon(TrayTone::Off, true, 32), 3, 17)[0], 110);

  // No arc colour within the gap around the dot: pixels wholly between 13.5 and 20 units from
  // the dot's centre stay empty.
  const float unit = 85.0f / 32.0f;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const float cx = (float(x) + 0.5f) * unit + 7, cy = (float(y) + 0.5f) * unit + 9;
      const float d = std::hypot(cx - 74, cy - 26);
      if (d > 13.5f + unit && d < 20.0f - unit) {
        EXPECT_EQ(pixel(on_dark, x, y)[3], 0) << x << "," << y;
      }
    }
  }
  // Edge pixels mix: some pixel is partly covered, none is over-opaque.
  bool partial = false;
  for (size_t i = 3; i < on_dark.rgba.size(); i += 4)
    partial |= on_dark.rgba[i] > 0 && on_dark.rgba[i] < 255;
  EXPECT_TRUE(partial);
}

// Every tone, theme and size against its stored image. TOLVERA_WRITE_GOLDEN=1 rewrites them.
TEST(TrayIcon, MatchesTheGoldenImages) {
  const bool write = std::getenv("TOLVERA_WRITE_GOLDEN") != nullptr;
  const char* tones[] = {"off", "on", "busy", "warn", "alert"};
  for (int tone = 0; tone < 5; ++tone) {
    for (bool light : {false, true}) {
      for (uint32_t size : {16u, 20u, 24u, 32u}) {
        auto image = draw_tray_icon(static_cast<TrayTone>(tone), light, size);
        auto file =
            kGolden / fmt::format("{}_{}_{}.rgba", tones[tone], light ? "light" : "dark", size);
        if (write) {
          std::ofstream(file, std::ios::binary)
              .write(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size());
          continue;
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> golden((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(image.rgba, golden) << file;
      }
    }
  }
}

TEST(TrayTexts, BuiltInSetFollowsThePrimarySubtag) {
  for (const char* tag : {"pt-BR", "pt_PT", "PT", "pt-", "pt"})
    EXPECT_EQ(default_tray_texts(tag).on, "Traduzir") << tag;
  for (const char* tag : {"en-US", "es", "ptb", "-pt", ""}) {
    EXPECT_EQ(default_tray_texts(tag).quit, "Quit Tolvera") << tag;
    EXPECT_EQ(default_tray_texts(tag).on, "Translate") << tag;
  }
}

json full_record() {
  json record = json::object();
  const char* keys[] = {"on",         "off",           "show",         "settings",
                        "login",      "copyLink",      "createRoom",   "joinRoom",
                        "call",       "signOut",       "signOutTitle", "signOutMessage",
                        "signOutOk",  "cancel",        "quit",         "tooltipOn",
                        "tooltipOff", "tooltipSignIn", "tooltipAlert", "tooltipRoom"};
  for (const char* key : keys) record[key] = fmt::format(" {}", key);
  return record;
}

json strings(size_t n) {
  json array = json::array();
  for (size_t i = 0; i < n; ++i) array.push_back(fmt::format("t{}", i));
  return array;
}

TEST(TrayTexts, ReaderAnswersEveryFaultWithItsText) {
  auto without = [](std::initializer_list<const char*> keys) {
    json record = full_record();
    for (const char* key : keys) record.erase(key);
    return record;
  };
  json renamed = without({"on"});
  renamed["On"] = "x";
  json integer = full_record();
  integer["on"] = 5;
  json null_on = full_record();
  null_on["on"] = nullptr;
  json null_optional = full_record();
  null_optional["joinRoom"] = nullptr;
  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing field `on`"},
      {without({"quit", "tooltipAlert"}), "missing field `quit`"},
      {renamed, "missing field `on`"},
      {integer, "invalid type: integer `5`, expected a string"},
      {null_on, "invalid type: null, expected a string"},
      {null_optional, "invalid type: null, expected a string"},
      {json(nullptr), "invalid type: null, expected struct TrayTexts"},
      {strings(7), "invalid length 9, expected struct TrayTexts with 20 elements"},
      {strings(5), "invalid length 5, expected struct TrayTexts with 20 elements"},
      {strings(21), "invalid length 21, expected fewer elements in array"},
  };
  for (const auto& [value, error] : cases) {
    auto read = read_tray_texts(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_EQ(read.error(), error) << value.dump();
  }
}

TEST(TrayTexts, ReaderKeepsTextsAsSent) {
  json extra = full_record();
  extra["version"] = 2;
  auto read = read_tray_texts(extra);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->on, " on");
  EXPECT_EQ(read->tooltipRoom, " tooltipRoom");
  auto optional_missing = full_record();
  for (const char* key : {"joinRoom", "call", "tooltipRoom"}) optional_missing.erase(key);
  auto partial = read_tray_texts(optional_missing);
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(partial->call, "");
  auto nineteen = read_tray_texts(strings(19));
  ASSERT_TRUE(nineteen) << nineteen.error();
  EXPECT_EQ(nineteen->on, "t0");
  EXPECT_EQ(nineteen->tooltipAlert, "t18");
  EXPECT_EQ(nineteen->tooltipRoom, "");
}

TEST(TrayTexts, TooltipCarriesTheVersion) {
  EXPECT_EQ(tooltip_with_version("Tolvera — traduzindo"),
            fmt::format("Tolvera {} — traduzindo", kAppVersion));
  EXPECT_EQ(tooltip_with_version("X"), fmt::format("Tolvera {} — X", kAppVersion));
  EXPECT_EQ(tooltip_with_version("Olá Tolvera!"), fmt::format("Olá Tolvera {}!", kAppVersion));
}

// A headless application with the tray's states and the fake tray host.
class TrayApp : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.env().set_ui_language("pt-BR");
    platform::AppBuilder builder(fake_.shared());
    builder.manage(std::make_shared<EngSlot>());
    builder.manage(std::make_shared<Tray>(fake_.shared()->tray()));
    app_.emplace(std::move(builder));
    ASSERT_TRUE(build_tray(handle()));
    ASSERT_NE(icon(), nullptr);
  }

  platform::fake::FakeApp& handle() { return app_->handle(); }
  FakeTrayIcon* icon() { return fake_.tray().icon(); }
  const platform::TrayMenuEntry& item(std::string_view id) { return *icon()->item(id); }
  std::string tooltip() { return icon()->tooltip(); }
  void run() { app_->run_pending(); }
  std::string v(std::string_view rest) { return fmt::format("Tolvera {} — {}", kAppVersion, rest); }
  std::array<uint8_t, 4> dot() {
    const auto& image = icon()->icon();
    return pixel(image, image.width * 25 / 32, image.width * 6 / 32);
  }

  test::TempDir dir_;
  platform::fake::FakeServices fake_{dir_.path()};
  std::optional<platform::fake::FakeApplication> app_;
};

TEST_F(TrayApp, BuildsTheMenuWithOnlySignInAndQuitAtFirst) {
  std::vector<std::string> ids;
  for (const auto& entry : icon()->menu())
    if (entry.visible) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"login", "toggle", "create-room", "join-room", "call",
                                           "show", "settings", "", "sign-out", "", "quit"}));
  EXPECT_FALSE(item("copy-link").visible);
  EXPECT_EQ(item("call").accelerator, "Ctrl+Alt+L");
  EXPECT_EQ(item("toggle").label, "Traduzir");
  EXPECT_EQ(icon()->config().id, "vq-tray");
  EXPECT_EQ(icon()->enabled_ids(), (std::vector<std::string>{"login", "quit"}));
  EXPECT_EQ(tooltip(), v("entre na sua conta"));
  EXPECT_EQ(icon()->icon().width, 16u);
  // The panel's own sizes are offered too.
  std::vector<uint32_t> sizes;
  for (const platform::TrayImage& other : icon()->icon().sizes) sizes.push_back(other.width);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{22, 24, 32, 48}));
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{122, 122, 122, 255}));  // Off on a dark panel
}

TEST_F(TrayApp, PhaseDecidesTheEnabledEntries) {
  ASSERT_TRUE(tray_phase_update(handle(), false, true, false));  // onboarding
  run();
  EXPECT_EQ(icon()->enabled_ids(), (std::vector<std::string>{"sign-out", "quit"}));
  EXPECT_EQ(tooltip(), v("entre na sua conta"));
  tray_phase_update(handle(), true, true, true);  // ready, translating
  run();
  EXPECT_EQ(icon()->enabled_ids(),
            (std::vector<std::string>{"toggle", "create-room", "join-room", "show", "settings",
                                      "sign-out", "quit"}));
  EXPECT_EQ(tooltip(), v("traduzindo"));
  EXPECT_EQ(item("toggle").label, "Parar tradução");
  EXPECT_TRUE(item("copy-link").enabled);
  tray_phase_update(handle(), false, false, true);  // login again
  run();
  EXPECT_EQ(icon()->enabled_ids(), (std::vector<std::string>{"login", "quit"}));
  EXPECT_EQ(tooltip(), v("entre na sua conta"));
}

TEST_F(TrayApp, RoomNameShapesTheTooltip) {
  tray_phase_update(handle(), true, true, false);
  tray_room_update(handle(), std::string("  Sala A  "));
  run();
  EXPECT_EQ(tooltip(), v("na sala · Sala A"));
  tray_room_update(handle(), std::string("   "));
  run();
  EXPECT_EQ(tooltip(), v("na sala"));
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += (i % 2 ? "é" : "a");
  tray_room_update(handle(), long_name);
  run();
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += (i % 2 ? "é" : "a");
  EXPECT_EQ(tooltip(), v(fmt::format("na sala · {}", first80)));
  tray_room_update(handle(), std::nullopt);
  run();
  EXPECT_EQ(tooltip(), v("desligado"));
}

TEST_F(TrayApp, ToneLastsUntilTheNextRefresh) {
  tray_tone_update(handle(), "BUSY");
  run();
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{122, 122, 122, 255}));
  tray_tone_update(handle(), "busy");
  run();
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{10, 132, 255, 255}));
  tray_post_message(handle(), 1, std::nullopt);
  run();
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{118, 185, 0, 255}));
}

TEST_F(TrayApp, AlertShowsUntilTheEngineReportsAgain) {
  tray_phase_update(handle(), true, true, true);
  tray_post_message(handle(), 1, std::string("x"));
  run();
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{255, 69, 58, 255}));
  EXPECT_EQ(tooltip(), v("atenção: x"));
  EXPECT_EQ(item("toggle").label, "Parar tradução");  // labels stay
  // A stop reaches the tray through the notifier the tray handed the engine.
  auto record = handle().state<EngSlot>().get(handle());
  (*record->tray.lock()->get())(0, std::nullopt);
  run();
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{122, 122, 122, 255}));
  EXPECT_EQ(tooltip(), v("desligado"));
}

TEST_F(TrayApp, PagesTextsReplaceTheBuiltInOnesBlankByBlank) {
  json sent = full_record();
  sent["quit"] = "";
  sent["on"] = "Translate";
  sent["tooltipSignIn"] = "Tolvera — please sign in";
  auto texts = read_tray_texts(sent);
  ASSERT_TRUE(texts);
  fake_.env().set_ui_language("en-US");  // blanks take the language of the moment
  tray_texts_update(handle(), *texts);
  run();
  EXPECT_EQ(item("quit").label, "Quit Tolvera");
  EXPECT_EQ(item("show").label, " show");
  EXPECT_EQ(item("toggle").label, "Translate");
  EXPECT_EQ(tooltip(), v("please sign in"));
  EXPECT_EQ(icon()->enabled_ids(), (std::vector<std::string>{"login", "quit"}));
}

TEST_F(TrayApp, ThemeWatchRedrawsOnlyWhenTheThemeChanged) {
  const int drawn = icon()->icons_set();
  fake_.tray().set_light_theme(true);
  fake_.tray().set_light_theme(false);  // flipped back before the check
  fake_.advance(std::chrono::seconds(4));
  run();
  EXPECT_EQ(icon()->icons_set(), drawn);
  fake_.tray().set_light_theme(true);
  fake_.advance(std::chrono::seconds(4));
  run();
  EXPECT_EQ(icon()->icons_set(), drawn + 1);
  EXPECT_EQ(dot(), (std::array<uint8_t, 4>{156, 156, 156, 255}));  // Off on a light panel
  fake_.advance(std::chrono::seconds(4));
  run();
  EXPECT_EQ(icon()->icons_set(), drawn + 1);
}

TEST_F(TrayApp, SignOutAsksFirstAndCancelChangesNothing) {
  on_tray_menu(handle(), "sign-out");
  ASSERT_TRUE(fake_.tray().dialog());
  EXPECT_EQ(fake_.tray().dialog()->title, "Sair da conta");
  EXPECT_EQ(fake_.tray().dialog()->ok, "Sair");
  EXPECT_EQ(fake_.tray().dialog()->cancel, "Cancelar");
  fake_.tray().answer(false);
  EXPECT_TRUE(handle().events_named("vq://sign-out").empty());
  on_tray_menu(handle(), "sign-out");
  fake_.tray().answer(true);
  auto sent = handle().events_named("vq://sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, std::optional<std::string>("login"));
}

TEST_F(TrayApp, ShareLinkNeedsARunningRoomAndLeavesTheClipboardAlone) {
  auto link = room_share_link(handle());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "tradução desligada: ligue para gerar o link");
  EXPECT_TRUE(handle().clipboard_texts().empty());
  on_tray_menu(handle(), "copy-link");
  auto logged = handle().events_named("vq://log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].payload_json, "\"tradução desligada: ligue para gerar o link\"");
}

TEST_F(TrayApp, QuitEndsWithZeroAndUnknownEntriesDoNothing) {
  test::LogCapture log;
  on_tray_menu(handle(), "Quit");
  on_tray_menu(handle(), "nothing");
  EXPECT_FALSE(app_->exited());
  EXPECT_FALSE(log.contains("exit:"));
  on_tray_menu(handle(), "quit");
  EXPECT_TRUE(quitting_flag.load());
  EXPECT_TRUE(log.contains("exit: the tray's Quit was chosen"));
  quitting_flag.store(false);
}

TEST(TrayWithoutPanel, StartGoesOnWithoutATray) {
  test::TempDir dir;
  platform::fake::FakeServices fake{dir.path()};
  fake.tray().fail_creation("no session bus");
  platform::AppBuilder builder(fake.shared());
  builder.manage(std::make_shared<Tray>(fake.shared()->tray()));
  platform::fake::FakeApplication app(std::move(builder));
  EXPECT_TRUE(build_tray(app.handle()));
  EXPECT_TRUE(tray_phase_update(app.handle(), true, true, false));
  EXPECT_GT(app.run_pending(), 0u);  // a job finds no tray and does nothing
}

TEST(TrayShareLink, BaseComesFromTheEventsVariableOrTheWebApplication) {
  struct Case {
    std::optional<std::string> events;
    std::string web;
    std::string link;
  };
  const Case cases[] = {
      {" http://localhost:3000/ ", "https://tolvera.app", "http://localhost:3000/s/R"},
      {"ftp://x", "https://tolvera.app", "https://events.tolvera.app/s/R"},
      {std::nullopt, "https://tolvera.app/", "https://events.tolvera.app/s/R"},
      {std::nullopt, "https://translate.tolvera.app", "https://events.tolvera.app/s/R"},
      {std::nullopt, "https://eviltolvera.app", "https://eviltolvera.app/s/R"},
      {std::nullopt, "https://tolvera.app:8443", "https://tolvera.app:8443/s/R"},
      {std::nullopt, "https://tolvera.app/x", "https://tolvera.app/x/s/R"},
      {std::nullopt, "http://localhost:3000", "http://localhost:3000/s/R"},
      {std::nullopt, "", "https://events.tolvera.app/s/R"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> events;
    if (c.events) events = *c.events;
    EXPECT_EQ(room_share_url(events, c.web, "R"), c.link) << c.web;
  }
}

}  // namespace
}  // namespace tolvera
