// Data protection with the key file of a store folder, on real files in a temporary folder.
#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kv_store.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  json protect(std::string_view text) {
    auto form = protection_->protect(text);
    EXPECT_TRUE(form.has_value()) << form.error();
    return form.value_or(json());
  }

  test::TempDir tmp_;
  std::shared_ptr<platform::Protection> protection_ =
      platform::folder_protection(platform::file_store_folder(tmp_.path() / "config"));
  fs::path key_file_ = tmp_.path() / "config" / "protect.key";
};

TEST_F(ProtectTest, RoundTripsAnyTextInAFormUnlikeAPlainString) {
  const std::string texts[] = {"",
                               "a",
                               "eyJhbGciOiJIUzI1NiJ9.refresh-token",
                               "olá 世界 🎉",
                               std::string("nul\0inside", 10),
                               std::string(5000, 'x')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    json form = protect(text);
    ASSERT_TRUE(form.is_object());
    EXPECT_EQ(form["protected"], "v1");
    EXPECT_TRUE(platform::is_protected_form(form));
    if (text.size() > 3) {
      EXPECT_EQ(form.dump().find(text), std::string::npos);
    }
    auto back = protection_->unprotect(form);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, text);
  }
  // A fresh nonce every time: the same text never gives the same form twice.
  EXPECT_NE(protect("same"), protect("same"));
  EXPECT_FALSE(platform::is_protected_form(json("plain token")));
}

TEST_F(ProtectTest, KeyFileIsPrivateMadeOnceAndKept) {
  // Opening alone never makes a key.
  EXPECT_FALSE(protection_->unprotect(json{{"protected", "v1"}, {"data", ""}}).has_value());
  EXPECT_FALSE(fs::exists(key_file_));

  json form = protect("secret");
  ASSERT_TRUE(fs::exists(key_file_));
  EXPECT_EQ(test::file_mode(key_file_), 0600u);
  EXPECT_EQ(test::file_mode(key_file_.parent_path()), 0700u);
  const std::string key = test::read_text(key_file_);
  protect("again");
  EXPECT_EQ(test::read_text(key_file_), key);
  EXPECT_EQ(protection_->unprotect(form).value_or("?"), "secret");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(key_file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, DamagedOrForeignDataIsAnErrorNeverGarbage) {
  json good = protect("the session");
  const std::string data = good["data"];

  auto with_data = [&](std::string d) {
    json f = good;
    f["data"] = std::move(d);
    return f;
  };
  auto flip = [&](size_t at) {
    std::string d = data;
    d[at] = d[at] == 'A' ? 'B' : 'A';
    return with_data(d);
  };
  struct Case {
    const char* name;
    json value;
  };
  const Case cases[] = {
      {"nonce changed", flip(1)},
      {"ciphertext changed", flip(18)},
      {"tag changed", flip(data.size() - 4)},
      {"truncated", with_data(data.substr(0, data.size() - 4))},
      {"too short", with_data("AAAA")},
      {"not base64", with_data(data.substr(0, data.size() - 4) + "@@@@")},
      {"unknown version", json{{"protected", "v9"}, {"data", data}}},
      {"data missing", json{{"protected", "v1"}}},
      {"plain string", json("the session")},
      {"number", json(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = protection_->unprotect(c.value);
    ASSERT_FALSE(opened.has_value()) << *opened;
    EXPECT_FALSE(opened.error().empty());
    EXPECT_EQ(opened.error().find("the session"), std::string::npos);
  }

  // Another user's (another folder's) key cannot open it either.
  test::TempDir other;
  auto elsewhere = platform::folder_protection(platform::file_store_folder(other.path()));
  ASSERT_TRUE(elsewhere->protect("make a key here"));
  EXPECT_FALSE(elsewhere->unprotect(good).has_value());
}

TEST_F(ProtectTest, DamagedKeyFileIsReportedAndNeverReplaced) {
  fs::create_directories(key_file_.parent_path());
  std::ofstream(key_file_) << "not a key\n";
  auto form = protection_->protect("secret");
  ASSERT_FALSE(form.has_value());
  EXPECT_NE(form.error().find("damaged"), std::string::npos) << form.error();
  EXPECT_EQ(test::read_text(key_file_), "not a key\n");
}

}  // namespace
}  // namespace tolvera
