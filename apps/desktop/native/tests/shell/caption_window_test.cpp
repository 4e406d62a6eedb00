// The captions window's texts and account from the pages: the account's picture fetched once
// into the cache folder for the board to draw, and only from a secure address. And the
// island's pill: what the page hands over, drawn over it in the box it keeps, whose size the
// page is told.
#include "shell/caption_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/test_ca.hpp"
#include "peers/update_server.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

std::string picture_of(platform::App& app) {
  return app.state<CaptionWindow>().inner.lock()->me.picture;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

CaptionTexts texts_with_picture(std::string url) {
  CaptionTexts texts{"Captions", "empty", "translating…",    "Close",       "Drag",
                     "Resize",   "Ana",   "ana@example.com", std::move(url)};
  return texts;
}

class CaptionWindowTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)test::test_ca(); }
  void SetUp() override { app_.fake().env().set_cache_dir(dir_.path() / "cache"); }

  test::TempDir dir_;
  test::FakeDesktop app_{dir_.path()};
  test::UpdateServer server_{{.tls = test::test_ca().issue({"localhost", "127.0.0.1"})}};
};

TEST_F(CaptionWindowTexts, TheAccountsPictureIsFetchedOnceIntoTheCacheAndDrawnFromThere) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really an image";
  server_.route("/me.png", {.chunks = {png}});
  caption_window_texts(app_, texts_with_picture(server_.base_url() + "/me.png"));
  ASSERT_TRUE(wait_until([&] { return !picture_of(app_).empty(); }));
  std::ifstream file(picture_of(app_), std::ios::binary);
  std::stringstream read;
  read << file.rdbuf();
  EXPECT_EQ(read.str(), png);
  EXPECT_EQ(app_.state<CaptionWindow>().inner.lock()->me.name, "Ana");

  // The same address again (another locale's texts): no second fetch.
  caption_window_texts(app_, texts_with_picture(server_.base_url() + "/me.png"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(picture_of(app_).empty());
}

TEST_F(CaptionWindowTexts, NoPictureFromAPlainAddressAFailedFetchOrAfterSigningOut) {
  server_.route("/me.png", {.status = 404, .chunks = {"gone"}});
  caption_window_texts(app_, texts_with_picture(server_.base_url() + "/me.png"));
  ASSERT_TRUE(wait_until([&] { return server_.requests().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(picture_of(app_), "");

  std::string plain = server_.base_url();
  plain.replace(0, 5, "http");
  caption_window_texts(app_, texts_with_picture(plain + "/me.png"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(picture_of(app_), "");

  server_.route("/you.png", {.chunks = {"picture"}});
  caption_window_texts(app_, texts_with_picture(server_.base_url() + "/you.png"));
  ASSERT_TRUE(wait_until([&] { return !picture_of(app_).empty(); }));
  caption_window_texts(app_, texts_with_picture(""));
  EXPECT_EQ(picture_of(app_), "");
}

class PillCaptions : public ::testing::Test {
 protected:
  void SetUp() override { app_.add_window("main", {}); }

  std::vector<platform::CaptionBoard> boards() { return app_.window("main").boards; }
  platform::CaptionBoard board() { return boards().back(); }
  std::vector<std::string> told() {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("vq://pill-captions"))
      if (e.label == "main") out.push_back(e.payload_json);
    return out;
  }

  test::TempDir dir_;
  test::FakeDesktop app_{dir_.path()};
};

PillPair pair_aged(std::string key, int64_t age) {
  return {.key = std::move(key),
          .self = true,
          .srcLang = "pt",
          .src = "bom dia",
          .dst = "good morning",
          .same = false,
          .mtPending = false,
          .age = age,
          .voiceIn = {}};
}

TEST_F(PillCaptions, DrawnInTheBoxThePageKeepsAtItsScaleAndOpacity) {
  // Before the page says where its box is, the rows are laid out (for their size) unseen.
  EXPECT_EQ(pill_captions(app_, pair_aged("out-1", 0), std::nullopt),
            (platform::LogicalSize{100, 40}));
  EXPECT_EQ(board().layout, platform::CaptionLayout::pill);
  EXPECT_EQ(board().slot, platform::LogicalRect{});
  pill_caption_slot(app_, PillSlot{40, 70, 150, 60, 1.5, 0.85f});
  EXPECT_EQ(board().slot, (platform::LogicalRect{40, 70, 150, 60}));
  EXPECT_DOUBLE_EQ(board().scale, 1.5);
  EXPECT_FLOAT_EQ(float(board().alpha), 0.85f);
  ASSERT_EQ(board().rows.size(), 1u);
  EXPECT_EQ(board().rows[0].lines[1].text, "good morning");
  // The account known later: its letter in the bubble at once.
  caption_window_texts(app_, {"Captions", "empty", "translating…", "Close", "Drag", "Resize",
                              "Bruno", "bruno@example.com", ""});
  EXPECT_EQ(board().rows[0].letter, "B");
  // The box gone (the island opened): nothing drawn, the pair kept for when it comes back.
  pill_caption_slot(app_, std::nullopt);
  EXPECT_EQ(board().slot, platform::LogicalRect{});
  EXPECT_EQ(board().rows.size(), 1u);
}

TEST_F(PillCaptions, APairFadesOnItsAgeFromTheFirstTimeItWasSent) {
  pill_caption_slot(app_, PillSlot{0, 0, 100, 40, 1, 1});
  (void)pill_captions(app_, pair_aged("out-1", 20'000), std::nullopt);
  app_.fake().advance(std::chrono::milliseconds(5'000));
  // Sent again at a later age (a live line came): the pair keeps the moment it first came.
  (void)pill_captions(app_, pair_aged("out-1", 26'000),
                      PillLive{"live-out", true, "pt", "e", false});
  (void)pill_captions(app_, pair_aged("out-1", 26'000), std::nullopt);
  EXPECT_DOUBLE_EQ(board().rows[0].opacity, 1);
  app_.fake().advance(std::chrono::milliseconds(2'000));  // 27 s
  EXPECT_DOUBLE_EQ(board().rows[0].opacity, 0.75);
  app_.fake().advance(std::chrono::milliseconds(3'000));  // 30 s
  EXPECT_TRUE(board().rows.empty());
  // The next run numbers its sentences from one again: the same key, a new pair.
  app_.fake().advance(std::chrono::milliseconds(60'000));
  (void)pill_captions(app_, pair_aged("out-1", 0), std::nullopt);
  ASSERT_EQ(board().rows.size(), 1u);
  EXPECT_DOUBLE_EQ(board().rows[0].opacity, 1);
}

TEST_F(PillCaptions, TheSizeIsHeldWhileLinesChangeAndThePageToldWhenItIsLetGo) {
  const PillLive live{"live-out", true, "pt", "dizendo", false};
  EXPECT_EQ(pill_captions(app_, pair_aged("out-1", 0), live), (platform::LogicalSize{200, 60}));
  app_.fake().advance(std::chrono::milliseconds(1'000));
  // The live line became the next pair: fewer rows, the size held.
  EXPECT_EQ(pill_captions(app_, pair_aged("out-2", 0), std::nullopt),
            (platform::LogicalSize{200, 60}));
  EXPECT_TRUE(board().hold_size);
  EXPECT_TRUE(told().empty());
  app_.fake().advance(std::chrono::milliseconds(1'900));
  EXPECT_TRUE(told().empty());
  // Two seconds after the last change it is let go, and the page hears of it.
  app_.fake().advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(board().hold_size);
  EXPECT_EQ(told(), std::vector<std::string>{R"({"width":100,"height":40})"});
  // Only a change is drawn again.
  const size_t shown = boards().size();
  (void)pill_captions(app_, pair_aged("out-2", 0), std::nullopt);
  EXPECT_EQ(boards().size(), shown);
}

TEST_F(PillCaptions, TheTimerIsDrawnInItsBoxWithOrWithoutCaptions) {
  pill_timer(app_, PillTimer{200, 40, 28, 14, "0:07", 10, 20, 30, 1.25f, 0.5f});
  ASSERT_TRUE(board().tag);
  EXPECT_EQ(*board().tag,
            (platform::CaptionTag{{200, 40, 28, 14}, "0:07", 10, 20, 30, 1.25f, 0.5f}));
  EXPECT_TRUE(board().rows.empty());
  // Captions come and go beside it; the next second replaces its text only.
  (void)pill_captions(app_, pair_aged("out-1", 0), std::nullopt);
  pill_timer(app_, PillTimer{200, 40, 28, 14, "0:08", 10, 20, 30, 1.25f, 0.5f});
  EXPECT_EQ(board().tag->text, "0:08");
  EXPECT_EQ(board().rows.size(), 1u);
  pill_timer(app_, std::nullopt);
  EXPECT_FALSE(board().tag);
}

}  // namespace
}  // namespace tolvera
