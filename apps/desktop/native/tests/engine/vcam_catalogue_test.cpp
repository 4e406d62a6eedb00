#include <gtest/gtest.h>

#include <fstream>

#include "engine/vcam/catalogue.hpp"
#include "platform/log.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes clip(int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    Bytes one = test::solid_jpeg(16, 16, static_cast<uint8_t>(40 * i), 0, 0);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The web server as the load sees it: every request recorded, one scripted answer.
struct Server {
  std::vector<net::HttpRequest> requests;
  std::expected<net::HttpResponse, net::HttpError> answer;
  HttpSend send() {
    return [this](const net::HttpRequest& r) {
      requests.push_back(r);
      return answer;
    };
  }
};

net::HttpResponse ok_body(const Bytes& bytes) {
  return {200, std::string(bytes.begin(), bytes.end()), {}};
}

struct CatalogueTest : ::testing::Test {
  test::TempDir dir;
  VcamShared shared;
  Server server;
  std::filesystem::path cached(const char* name) { return dir.path() / "avatars" / name; }
  std::expected<VcamStatus, std::string> load(BankAvatarRequest r) {
    return vcam_load_bank_avatar(shared, r, dir.path(), server.send());
  }
};

TEST(VcamCatalogue, ValidIdsAndVariations) {
  EXPECT_TRUE(bank_avatar_id_valid(std::string(64, 'a')));
  EXPECT_TRUE(bank_avatar_id_valid("-"));
  EXPECT_TRUE(bank_avatar_id_valid("p23-X9"));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a_b"),
                          std::string("a b"), std::string("a/b"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(bank_avatar_id_valid(bad)) << bad;
  }
  for (const char* good : {"a1", "a2", "a3", "v1", "v2", "v3"}) {
    EXPECT_TRUE(bank_variation_valid(good));
  }
  for (const char* bad : {"a0", "a4", "v10", "b1", "A1", ""})
    EXPECT_FALSE(bank_variation_valid(bad));
}

TEST_F(CatalogueTest, DownloadsDecodesCachesAndInstallsOnce) {
  Bytes three = clip(3);
  server.answer = ok_body(three);
  std::vector<std::string> info;
  auto previous = log::set_sink([&](const log::Record& r) {
    if (r.level == log::Level::Info) info.emplace_back(r.message);
  });
  auto status = load({"p23", "v2", "https://cdn.test/p23-v2.mjpg", std::nullopt, 30});
  log::set_sink(previous);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->bank_ready);
  EXPECT_EQ(status->bank_avatar, "p23/v2");
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].max_body, kBankClipMaxBytes);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], fmt::format("[vcam] bank avatar loop: 3 frames at 30 fps, {} KB",
                                 (three.size() + 48) / 1024));
  EXPECT_EQ(std::filesystem::file_size(cached("p23-v2.mjpg")), three.size());
  // The same avatar again: no request, nothing installed anew.
  uint64_t generation = shared.generation.load();
  ASSERT_TRUE(load({"p23", "v2", "https://elsewhere.test/x", 1, 5}));
  EXPECT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(shared.generation.load(), generation);
}

TEST_F(CatalogueTest, ATrustedCacheFileNeedsNoRequest) {
  Bytes two = clip(2);
  std::filesystem::create_directories(dir.path() / "avatars");
  std::ofstream(cached("ana-a1.mjpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(two.data()), static_cast<std::streamsize>(two.size()));
  auto status = load({"ana", "a1", "", two.size(), std::nullopt});
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(server.requests.empty());
  // Without the size the cache is not trusted, and an empty address cannot be fetched.
  vcam_set_bank_avatar(shared, std::nullopt, std::nullopt);
  EXPECT_EQ(load({"ana", "a1", "", std::nullopt, std::nullopt}).error(), "invalid");
  // Nor with another size: the clip is fetched again and replaces the file.
  Bytes three = clip(3);
  server.answer = ok_body(three);
  auto fetched = load({"ana", "a1", "https://cdn.test/ana-a1.mjpg", two.size() + 1, std::nullopt});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(cached("ana-a1.mjpg")), three.size());
}

TEST_F(CatalogueTest, ACachedFileWithoutPicturesIsDeleted) {
  std::filesystem::create_directories(dir.path() / "avatars");
  std::ofstream(cached("bo-v3.mjpg")) << "no jpeg here";
  EXPECT_EQ(load({"bo", "v3", "https://x.test/", 12, std::nullopt}).error(), "decode");
  EXPECT_FALSE(std::filesystem::exists(cached("bo-v3.mjpg")));
  EXPECT_TRUE(server.requests.empty());
  EXPECT_FALSE(vcam_status_snapshot(shared).bank_ready);
}

// The cache cannot take the clip (a folder stands in its place, or the disk is full): the log
// says why, and the avatar loads all the same.
TEST_F(CatalogueTest, ACacheWriteThatFailsLogsWhy) {
  struct Case {
    const char* id;
    const char* expected;
  };
  const Case cases[] = {{"dd", "cannot replace"}, {"ee", "cannot write"}};
  server.answer = ok_body(clip(2));
  std::filesystem::create_directories(cached("dd-a1.mjpg") / "inside");
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto previous = log::set_sink([&](const log::Record& r) {
      if (r.level == log::Level::Warn) warnings.emplace_back(r.message);
    });
    std::optional<test::FileSizeLimit> full;
    if (std::string_view(c.id) == "ee") full.emplace(0);
    auto status = load({c.id, "a1", "https://cdn.test/clip.mjpg", std::nullopt, 30});
    full.reset();
    log::set_sink(previous);
    ASSERT_TRUE(status) << c.id << ": " << status.error();
    EXPECT_TRUE(status->bank_ready) << c.id;
    ASSERT_EQ(warnings.size(), 1u) << c.id;
    EXPECT_NE(warnings[0].find(c.expected), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("Success"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("write failed"), std::string::npos) << warnings[0];
  }
}

TEST_F(CatalogueTest, FailedDownloadsChangeNothing) {
  struct Case {
    std::string url;
    std::expected<net::HttpResponse, net::HttpError> answer;
    const char* error;
  } cases[] = {
      {"HTTPS://x.test/a", net::HttpResponse{200, "x", {}}, "invalid"},
      {"ftp://x.test/a", net::HttpResponse{200, "x", {}}, "invalid"},
      {"https://x.test/a", net::HttpResponse{404, "not found", {}}, "download"},
      {"https://x.test/a", net::HttpResponse{200, "", {}}, "download"},
      {"https://x.test/a",
       std::unexpected(net::HttpError{net::HttpErrorKind::Network, "Maximum file size exceeded"}),
       "download"},
      {"https://x.test/a", ok_body({1, 2, 3}), "decode"},
  };
  for (const Case& c : cases) {
    server.answer = c.answer;
    auto loaded = load({"cy", "a2", c.url, std::nullopt, std::nullopt});
    ASSERT_FALSE(loaded) << c.url;
    EXPECT_EQ(loaded.error(), c.error) << c.url;
  }
  EXPECT_FALSE(std::filesystem::exists(cached("cy-a2.mjpg")));
  EXPECT_FALSE(vcam_status_snapshot(shared).bank_ready);
  EXPECT_EQ(load({"c_y", "a2", "https://x", std::nullopt, std::nullopt}).error(), "invalid");
}

TEST(VcamCatalogue, PlainHttpThatCannotConnectIsADownloadFailure) {
  VcamShared shared;
  auto loaded = vcam_load_bank_avatar(shared, {"a", "a1", "http://", std::nullopt, std::nullopt},
                                      std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "download");
}

}  // namespace
}  // namespace tolvera
