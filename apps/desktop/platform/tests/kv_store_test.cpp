// The JSON key-value store on real files in a temporary store folder of the test's own.
#include "platform/kv_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/services.hpp"
#include "support/child_process.hpp"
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

    test::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_EQ(log.contains("store file cannot be read: "), c.content.has_value());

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

// A store file is read by the same parser as every other JSON text, so its numbers mean what
// they mean from a page: "-0" is the floating-point -0.0, never the integer 0.
TEST_F(KvStoreTest, StoredNumbersKeepTheValueModelClasses) {
  test::write_text(dir_ / "settings.json",
                   R"({"negzero": -0, "nested": {"a": [-0]}, "zero": 0, "neg": -3,
                       "big": 18446744073709551615, "half": 0.5, "dup": 1, "dup": 2})");
  auto store = open();
  for (const json& v : {*store->get("negzero"), store->get("nested")->at("a")[0]}) {
    EXPECT_TRUE(v.is_number_float()) << v.type_name();
    EXPECT_TRUE(std::signbit(v.get<double>()));
  }
  EXPECT_TRUE(store->get("zero")->is_number_unsigned());
  EXPECT_TRUE(store->get("neg")->is_number_integer() && !store->get("neg")->is_number_unsigned());
  EXPECT_EQ(store->get("big")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(store->get("half")->is_number_float());
  EXPECT_EQ(store->get("dup"), json(2));
}

TEST_F(KvStoreTest, EveryUnreadableFileIsKeptNewestFirstUpToFive) {
  for (int i = 0; i < 7; ++i) {
    restart();
    test::write_text(dir_ / "settings.json", "damaged " + std::to_string(i));
    test::LogCapture log;
    auto store = open();
    store->set("k", i);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_TRUE(log.contains("its content is kept in " + (dir_ / "settings.json.bad").string()));
  }
  EXPECT_EQ(test::read_text(dir_ / "settings.json.bad"), "damaged 6");
  for (int age = 1; age < 5; ++age) {
    auto kept = dir_ / ("settings.json.bad." + std::to_string(age));
    EXPECT_EQ(test::read_text(kept), "damaged " + std::to_string(6 - age));
  }
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.bad.5"));
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json")), json({{"k", 6}}));
}

// Out of space (here: a file size limit), the damaged file is not lost to the next save.
TEST_F(KvStoreTest, AnUnreadableFileSurvivesASaveWithoutSpaceForACopy) {
  const std::string damaged = "{" + std::string(4000, 'x');
  test::write_text(dir_ / "settings.json", damaged);
  auto r = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{1000, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto store = platform::file_store_folder(dir_)->open("settings.json");
    (*store)->set("k", "v");
    (void)(*store)->save();
  });
  ASSERT_TRUE(r.exited);
  std::string kept = test::read_text(dir_ / "settings.json.bad");
  if (kept.empty()) kept = test::read_text(dir_ / "settings.json");
  EXPECT_EQ(kept, damaged);
}

TEST_F(KvStoreTest, OnlyRegularFilesAreReadOrReplaced) {
  fs::create_directories(dir_);
  test::write_text(tmp_.path() / "elsewhere.json", R"({"a": 1})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"link to a file",
       [&](const fs::path& p) { fs::create_symlink(tmp_.path() / "elsewhere.json", p); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const fs::path file = dir_ / "settings.json";
    c.make(file);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);

    test::LogCapture log;
    auto store = open();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(log.contains("store file not read: "));
    store->set("k", "v");
    auto saved = store->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("it is not replaced"), std::string::npos) << saved.error();

    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    fs::remove_all(file);
  }
  EXPECT_EQ(test::read_text(tmp_.path() / "elsewhere.json"), R"({"a": 1})");
}

TEST_F(KvStoreTest, AFileOverTheSizeBoundIsKeptAsideUnread) {
  const size_t size = platform::kKvStoreMaxFileBytes + 1;
  test::write_text(dir_ / "settings.json", std::string(size, ' '));
  test::LogCapture log;
  auto store = open();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_TRUE(log.contains("is larger than 16777216 bytes"));
  store->set("k", "v");
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(fs::file_size(dir_ / "settings.json.bad"), size);
  EXPECT_EQ(json::parse(test::read_text(dir_ / "settings.json")), json({{"k", "v"}}));
}

TEST_F(KvStoreTest, TemporaryFilesOfAKilledSaveGoAtTheNextSave) {
  const char* stale[] = {".settings.json.Ab3xZ9", ".settings.json.000000",
                         ".settings.json.bad.qQ12rR"};
  const char* kept[] = {".settings.json.notes", "other.json", ".auth.json.Ab3xZ9",
                        ".settings.json.Ab3xZ"};
  for (auto name : stale) test::write_text(dir_ / name, "{\"half\": ");
  for (auto name : kept) test::write_text(dir_ / name, "x");
  auto store = open();
  store->set("k", "v");
  ASSERT_TRUE(store->save().has_value());
  for (auto name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (auto name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

// Each process applies its own changes to what the file holds at its save.
TEST_F(KvStoreTest, ProcessesSavingAtOnceLoseNothing) {
  constexpr int kProcesses = 6;
  constexpr int kKeys = 15;
  auto store = open();
  store->set("gone", 1);
  store->set("kept", 1);
  ASSERT_TRUE(store->save().has_value());
  std::vector<int> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(test::start_in_child([this, p] {
      // A process of its own: its own folder object, reading the file afresh.
      auto own = platform::file_store_folder(dir_)->open("settings.json");
      if (!own) ::_exit(2);
      if (p == 0) (*own)->remove("gone");
      for (int k = 0; k < kKeys; ++k) {
        (*own)->set(fmt::format("p{}-{}", p, k), k);
        if (!(*own)->save()) ::_exit(3);
      }
    }));
  }
  for (int pid : children) {
    auto r = test::wait_child(pid);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << " " << r.signal;
  }
  auto on_disk = json::parse(test::read_text(dir_ / "settings.json"));
  EXPECT_EQ(on_disk.size(), static_cast<size_t>(kProcesses * kKeys + 1));
  EXPECT_FALSE(on_disk.contains("gone"));
  EXPECT_EQ(on_disk["kept"], 1);
  for (int p = 0; p < kProcesses; ++p)
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(on_disk[fmt::format("p{}-{}", p, k)], k);

  // This process's next save keeps them too, and its view follows the file.
  store->set("last", true);
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(store->entries().size(), static_cast<size_t>(kProcesses * kKeys + 2));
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
        (*store)->set(fmt::format("t{}", t), i);
        ASSERT_TRUE((*store)->save().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = json::parse(test::read_text(dir_ / "settings.json"));
  ASSERT_EQ(on_disk.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(on_disk[fmt::format("t{}", t)], kRounds - 1);
}

}  // namespace
}  // namespace tolvera
