// The JSON key-value store on real files in a temporary store folder of the test's own.
#include "platform/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/services.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class KvStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::StoreFolder> make_folder(std::optional<fs::path> dir) {
    return platform::file_store_folder(std::move(dir), [this](const fs::path& file) {
      return fault_ ? fault_(file) : std::expected<void, std::string>{};
    });
  }
  // As the next start of the application: a fresh folder reads the files again.
  void restart() { folder_ = make_folder(dir_); }

  std::shared_ptr<platform::KvStore> open(std::string_view name = "settings.json") {
    auto store = folder_->open(name);
    EXPECT_TRUE(store.has_value()) << store.error();
    return *store;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "com.tolvera.desktop";
  platform::KvSaveFault fault_;
  std::shared_ptr<platform::StoreFolder> folder_ = make_folder(dir_);
};

TEST_F(KvStoreTest, OneSharedInstancePerFileReadOnlyAtFirstOpen) {
  test::write_text(dir_ / "settings.json", R"({"a": 1})");
  auto first = open();
  EXPECT_EQ(first->path(), dir_ / "settings.json");
  EXPECT_EQ(first->get("a"), json(1));

  // Another spelling of the same path is the same instance; a change made through one user
  // is seen by the other, and the file is not read again.
  test::write_text(dir_ / "settings.json", R"({"a": 2})");
  auto second = folder_->open_path(dir_ / "sub" / ".." / "settings.json");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first.get());
  first->set("b", "x");
  EXPECT_EQ((*second)->get("b"), json("x"));
  EXPECT_EQ((*second)->get("a"), json(1));

  // Other files are other instances.
  EXPECT_NE(open("auth.json").get(), first.get());

  // Forgetting the instance makes the next open read the file again.
  folder_->close_path(dir_ / "settings.json");
  auto third = open();
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(third->get("a"), json(2));
  EXPECT_EQ(third->get("b"), std::nullopt);
}

TEST_F(KvStoreTest, MembersCanBeSetListedRemovedAndCleared) {
  auto store = open();
  store->set("b", 2);
  store->set("a", json::array({1, 2}));
  store->set("b", 3);
  auto entries = store->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1], (std::pair<std::string, json>("b", 3)));
  EXPECT_TRUE(store->remove("a"));
  EXPECT_FALSE(store->remove("a"));
  EXPECT_EQ(store->get("a"), std::nullopt);
  store->clear();
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(KvStoreTest, SaveWritesIndentedObjectIntoPrivateNewFolder) {
  auto store = open();
  store->set("windows", json::parse(R"({"sala": {"w": 3, "h": 4}})"));
  store->set("duckRestore", json::array({json::object({{"pid", 7}})}));
  store->set("f", 0.6000000238418579);
  ASSERT_TRUE(store->save().has_value());

  // Nested members in ascending key order, two spaces per level, 64-bit doubles exact.
  EXPECT_EQ(test::read_text(dir_ / "settings.json"),
            "{\n"
            "  \"duckRestore\": [\n"
            "    {\n"
            "      \"pid\": 7\n"
            "    }\n"
            "  ],\n"
            "  \"f\": 0.6000000238418579,\n"
            "  \"windows\": {\n"
            "    \"sala\": {\n"
            "      \"h\": 4,\n"
            "      \"w\": 3\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(test::file_mode(dir_), 0700u);
  EXPECT_EQ(test::file_mode(dir_ / "settings.json"), 0600u);
  // Nothing but the store file is left behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  restart();
  auto reread = open();
  EXPECT_EQ(reread->entries(), store->entries());
}

TEST_F(KvStoreTest, MissingOrUnreadableFileOpensEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  const std::string deep =
      "{\"settings\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"garbage", "{\"a\": 1"},
      {"array", "[1, 2]"},
      {"string", "\"text\""},
      {"null", "null"},
      // Nested far past any real use: must not crash the reader or later copies.
      {"deeply nested", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fs::remove_all(dir_);
    if (c.content) test::write_text(dir_ / "settings.json", *c.content);

    auto store = open();
    EXPECT_TRUE(store->entries().empty());

    // The first save keeps an unreadable file's content aside instead of destroying it.
    store->set("k", "v");
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json")), json({{"k", "v"}}));
    if (c.content) {
      EXPECT_EQ(test::read_text(dir_ / "settings.json.bad"), *c.content);
      EXPECT_EQ(test::file_mode(dir_ / "settings.json.bad"), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "settings.json.bad"));
    }
  }
}

TEST_F(KvStoreTest, SaveFailingBeforeTheRenameKeepsThePreviousFile) {
  auto store = open();
  store->set("token", "old");
  ASSERT_TRUE(store->save().has_value());
  const std::string before = test::read_text(dir_ / "settings.json");

  fs::path seen;
  fault_ = [&](const fs::path& file) -> std::expected<void, std::string> {
    seen = file;
    // The new content is complete on disk at this point, just not in place yet.
    return std::unexpected(std::string("simulated crash"));
  };
  store->set("token", "new");
  auto failed = store->save();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "simulated crash");
  EXPECT_EQ(seen, dir_ / "settings.json");
  EXPECT_EQ(test::read_text(dir_ / "settings.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The instance keeps the new value, and a later save writes it.
  EXPECT_EQ(store->get("token"), json("new"));

  fault_ = nullptr;
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json"))["token"], "new");
}

TEST_F(KvStoreTest, SaveErrorIsAnErrorTextWhenTheFolderCannotBeMade) {
  test::write_text(tmp_.path() / "blocker", "x");
  folder_ = make_folder(tmp_.path() / "blocker" / "com.tolvera.desktop");
  auto store = open();
  store->set("a", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("blocker"), std::string::npos) << saved.error();
}

TEST_F(KvStoreTest, OpeningFailsWithoutAFolderOrAfterCloseAll) {
  {
    auto store = make_folder(std::nullopt)->open("settings.json");
    ASSERT_FALSE(store.has_value());
    EXPECT_FALSE(store.error().empty());
  }
  auto held = open();
  folder_->close_all();
  auto later = folder_->open("settings.json");
  ASSERT_FALSE(later.has_value());
  EXPECT_FALSE(later.error().empty());
  // A holder of an instance from before keeps a working store.
  held->set("a", 1);
  EXPECT_TRUE(held->save().has_value());
}

TEST_F(KvStoreTest, ConcurrentSettersAndSaversLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto store = folder_->open("settings.json");
        ASSERT_TRUE(store.has_value());
        (*store)->set("t" + std::to_string(t), i);
        ASSERT_TRUE((*store)->save().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = json::parse(test::read_text(dir_ / "settings.json"));
  ASSERT_EQ(on_disk.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(on_disk["t" + std::to_string(t)], kRounds - 1);
}

}  // namespace
}  // namespace tolvera
