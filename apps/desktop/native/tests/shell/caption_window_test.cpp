// The captions window's texts and account from the pages: the account's picture fetched once
// into the cache folder for the board to draw, and only from a secure address.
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

}  // namespace
}  // namespace tolvera
