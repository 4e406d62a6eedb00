// The credential vault: its layout and faults on the fake credential store, the fallback
// file on real files, and the whole vault against a real Secret Service on a private bus.
#include "settings/vault.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kv_store.hpp"
#include "platform/linux/backends.hpp"
#include "platform/protect.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_credentials.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/child_process.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;
using platform::fake::CredentialOp;
using platform::fake::FakeCredentialStore;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class VaultTest : public ::testing::Test {
 protected:
  platform::StoreFolder& folder() { return fake_.services().store(); }
  const platform::Protection& protection() { return fake_.services().protection(); }

  // A vault whose first operation has already decided the mode (the probe's calls are
  // cleared from the log).
  Vault& ready_vault() {
    vault_.mode();
    store_->clear_calls();
    return vault_;
  }

  void write_auth_file(const json& members) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "auth.json") << members.dump(2);
  }

  json protect(std::string_view text) {
    auto form = protection().protect(text);
    EXPECT_TRUE(form.has_value());
    return form.value_or(json());
  }

  // No secret ever reaches the log.
  void expect_not_logged(std::initializer_list<std::string_view> secrets) {
    for (const auto& r : log_.records()) {
      for (auto s : secrets) EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
    }
  }

  test::TempDir tmp_;
  platform::fake::FakeServices fake_{tmp_.path()};
  // Nothing in these tests may reach the developer's own session bus.
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS",
                       test::unreachable_bus_address(tmp_.path()).c_str()};
  fs::path dir_ = tmp_.path() / "config";
  test::LogCapture log_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  Vault vault_{store_, folder(), protection()};
};

TEST(VaultLayout, HeadsAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> pieces;
  };
  const Case cases[] = {
      {"vq1:0", 0},
      {"vq1:007", 7},
      {"vq1:+3", 3},
      {"vq1:18446744073709551615", UINT64_MAX},
      {"vq1:", std::nullopt},
      {"vq1:+", std::nullopt},
      {"vq1:-2", std::nullopt},
      {"vq1:2x", std::nullopt},
      {"vq1: 2", std::nullopt},
      {"vq1:++2", std::nullopt},
      {"vq1:18446744073709551616", std::nullopt},
      {"vq2:2", std::nullopt},
      {"vq1", std::nullopt},
      {"eyJhbGciOi", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_parse_head(c.text), c.pieces) << c.text;
  }
}

TEST(VaultLayout, PiecesAreCutBetweenCharactersAtOneThousandBytes) {
  struct Case {
    std::string value;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"", {0}},
      {std::string(1000, 'a'), {1000}},
      {std::string(1001, 'a'), {1000, 1}},
      {std::string(999, 'a') + "é", {999, 2}},
      {std::string(997, 'a') + "🎉", {997, 4}},
      {std::string(996, 'a') + "🎉", {1000}},
      {repeat("€", 667), {999, 999, 3}},
      {std::string(2500, 'z'), {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    auto pieces = vault_cut_pieces(c.value);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.value);
  }
}

TEST_F(VaultTest, ValuesRoundTripInTheDocumentedLayout) {
  auto& vault = ready_vault();
  ASSERT_TRUE(vault.set("k", "").has_value());
  EXPECT_EQ(store_->raw("k"), "vq1:1");
  EXPECT_EQ(store_->raw("k#0"), "");
  EXPECT_EQ(vault.get("k"), "");

  const std::string session = repeat("{\"access_token\":\"é🎉\"}", 130);  // 3250 bytes
  ASSERT_TRUE(vault.set("sb-auth", session).has_value());
  EXPECT_EQ(store_->raw("sb-auth"), "vq1:4");
  EXPECT_EQ(vault.get("sb-auth"), session);
  EXPECT_EQ(vault.get("never-set"), std::nullopt);
  // The probe cleaned up after itself.
  EXPECT_EQ(store_->users(),
            (Strings{"k", "k#0", "sb-auth", "sb-auth#0", "sb-auth#1", "sb-auth#2", "sb-auth#3"}));
  expect_not_logged({"access_token"});
}

TEST_F(VaultTest, ShorterOverwriteRewritesThenDropsStalePieces) {
  auto& vault = ready_vault();
  ASSERT_TRUE(vault.set("k", std::string(2500, 'o')).has_value());
  store_->clear_calls();
  ASSERT_TRUE(vault.set("k", "new").has_value());
  // The old head goes first, so no moment exists in which it counts a mix of pieces.
  EXPECT_EQ(store_->calls(),
            (Strings{"get k", "delete k", "set k#0", "set k", "delete k#1", "delete k#2"}));
  EXPECT_EQ(store_->users(), (Strings{"k", "k#0"}));
  EXPECT_EQ(vault.get("k"), "new");
}

TEST_F(VaultTest, StoredHeadsAndPiecesAreReadAsTheyStand) {
  auto& vault = ready_vault();
  for (const char* whole : {"vq1:", "vq1:+", "vq1:-2", "vq1:2x", "plain whole value"}) {
    store_->put_raw("k", whole);
    EXPECT_EQ(vault.get("k"), whole);
  }
  store_->put_raw("k", "vq1:0");
  EXPECT_EQ(vault.get("k"), "");
  store_->put_raw("k", "vq1:007");
  for (int i = 0; i < 7; ++i) store_->put_raw("k#" + std::to_string(i), std::string(1, 'a' + i));
  EXPECT_EQ(vault.get("k"), "abcdefg");

  // A missing piece makes the value absent, quietly.
  store_->put_raw("m", "vq1:2");
  store_->put_raw("m#0", "half");
  EXPECT_EQ(vault.get("m"), std::nullopt);
  EXPECT_FALSE(log_.contains("read failed"));
}

TEST_F(VaultTest, ReadFailuresAnswerAbsentWithAWarning) {
  auto& vault = ready_vault();
  ASSERT_TRUE(vault.set("k", std::string(1500, 's')).has_value());
  store_->set_fault([](CredentialOp op, const std::string& user) -> std::optional<std::string> {
    if (op == CredentialOp::Get && user == "k#1") return "Platform secure storage failure: boom";
    return std::nullopt;
  });
  EXPECT_EQ(vault.get("k"), std::nullopt);
  EXPECT_TRUE(log_.contains("vault: read failed: Platform secure storage failure: boom"));
  store_->set_fault({});

  // Bytes that are not text, under the head or in a piece.
  store_->put_raw("bad", "\xff\xfe\xfd");
  EXPECT_EQ(vault.get("bad"), std::nullopt);
  EXPECT_TRUE(log_.contains("vault: read failed: Data is not UTF-8 encoded"));
  EXPECT_EQ(vault.set("bad", "v").error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(vault.remove("bad").error(), "Data is not UTF-8 encoded");
  store_->put_raw("k#0", "\xc3");
  EXPECT_EQ(vault.get("k"), std::nullopt);
  expect_not_logged({"sss"});
}

TEST_F(VaultTest, EveryEntryNameObeysTheStoreLimit) {
  auto& vault = ready_vault();
  const std::string key(511, 'k');  // "k…#9" is 513 bytes, "k…#10" is 514
  ASSERT_TRUE(vault.set(key, std::string(10000, 'v')).has_value());
  EXPECT_EQ(vault.get(key)->size(), 10000u);

  // Values the store would refuse are refused before anything is touched, so the value
  // stored stays.
  store_->clear_calls();
  auto too_many = vault.set(key, std::string(10001, 'w'));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "Attribute 'user' is longer than platform limit of 513 chars");
  auto not_text = vault.set(key, "\xff\xfe");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), "Data is not UTF-8 encoded");
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(vault.get(key), std::string(10000, 'v'));
}

TEST_F(VaultTest, FailedOverwriteNeverSplicesOldAndNewPieces) {
  auto& vault = ready_vault();
  const std::string old_value = std::string(1000, 'A') + std::string(1000, 'B') + "C";
  struct Case {
    const char* name;
    CredentialOp op;
    std::string user;
    bool old_survives;  // false: the key reads as absent
  };
  const Case cases[] = {
      {"old head cannot be removed", CredentialOp::Delete, "k", true},
      {"second piece fails", CredentialOp::Set, "k#1", false},
      {"head fails", CredentialOp::Set, "k", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->set_fault({});
    ASSERT_TRUE(vault.set("k", old_value).has_value());
    store_->set_fault([&](CredentialOp op, const std::string& user) -> std::optional<std::string> {
      if (op == c.op && user == c.user) return "Platform secure storage failure: full";
      return std::nullopt;
    });
    auto set = vault.set("k", std::string(1000, 'X') + std::string(1000, 'Y') + "Z");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "Platform secure storage failure: full");
    store_->set_fault({});
    EXPECT_EQ(vault.get("k"), c.old_survives ? std::optional(old_value) : std::nullopt);
    if (!c.old_survives) {
      EXPECT_TRUE(store_->users().empty());
    }
  }
}

TEST_F(VaultTest, AbsurdPieceCountsCostOneCall) {
  auto& vault = ready_vault();
  store_->put_raw("k", "vq1:18446744073709551615");
  ASSERT_TRUE(vault.set("k", "v").has_value());
  EXPECT_EQ(store_->calls(), (Strings{"get k", "delete k", "set k#0", "set k", "delete k#1"}));
  EXPECT_EQ(vault.get("k"), "v");

  store_->put_raw("k", "vq1:18446744073709551615");
  store_->clear_calls();
  ASSERT_TRUE(vault.remove("k").has_value());
  EXPECT_EQ(store_->calls(), (Strings{"get k", "delete k", "delete k#0", "delete k#1"}));
  EXPECT_TRUE(store_->users().empty());
}

TEST_F(VaultTest, RemoveDeletesHeadThenPieces) {
  auto& vault = ready_vault();
  EXPECT_TRUE(vault.remove("never-set").has_value());

  ASSERT_TRUE(vault.set("k", std::string(2001, 'r')).has_value());
  store_->set_fault([](CredentialOp op, const std::string& user) -> std::optional<std::string> {
    if (op == CredentialOp::Delete && user == "k")
      return "Couldn't access platform secure storage: x";
    return std::nullopt;
  });
  EXPECT_EQ(vault.remove("k").error(), "Couldn't access platform secure storage: x");
  EXPECT_EQ(store_->users(), (Strings{"k", "k#0", "k#1", "k#2"}));
  store_->set_fault({});

  store_->clear_calls();
  ASSERT_TRUE(vault.remove("k").has_value());
  EXPECT_EQ(store_->calls(),
            (Strings{"get k", "delete k", "delete k#0", "delete k#1", "delete k#2"}));
  EXPECT_EQ(vault.get("k"), std::nullopt);
}

// Once the head is gone, a piece that cannot be deleted must not shield the pieces after it:
// they hold the rest of the secret.
TEST_F(VaultTest, RemovalGoesOnPastAPieceThatCannotBeDeleted) {
  auto& vault = ready_vault();
  ASSERT_TRUE(vault.set("k", std::string(3500, 's')).has_value());
  store_->set_fault([](CredentialOp op, const std::string& user) -> std::optional<std::string> {
    if (op == CredentialOp::Delete && user == "k#1") return "Platform secure storage failure: busy";
    return std::nullopt;
  });
  ASSERT_TRUE(vault.remove("k").has_value());
  EXPECT_EQ(store_->users(), Strings{"k#1"});
  EXPECT_EQ(vault.get("k"), std::nullopt);

  // A store failing every deletion under a head with an absurd count costs a bounded number
  // of calls; with a key that leaves room for one digit, ten.
  const std::string key(511, 'a');
  store_->put_raw(key, "vq1:18446744073709551615");
  store_->set_fault([&](CredentialOp op, const std::string& user) -> std::optional<std::string> {
    if (op == CredentialOp::Delete && user.find('#') != std::string::npos)
      return "Platform secure storage failure: busy";
    return std::nullopt;
  });
  store_->clear_calls();
  ASSERT_TRUE(vault.remove(key).has_value());
  EXPECT_EQ(store_->calls().size(), 12u);  // the read, the head, ten pieces
  store_->put_raw("b", "vq1:18446744073709551615");
  store_->clear_calls();
  ASSERT_TRUE(vault.remove("b").has_value());
  EXPECT_EQ(store_->calls().size(), 2u + platform::kCredentialUserMaxBytes);
}

TEST_F(VaultTest, KeysThatCouldNamePiecesAreRefused) {
  auto& vault = ready_vault();
  ASSERT_TRUE(vault.set("a", std::string(1500, 'a')).has_value());
  store_->clear_calls();
  auto set = vault.set("a#1", "overwrites a piece");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().find("'#'"), std::string::npos) << set.error();
  EXPECT_FALSE(vault.remove("a#0").has_value());
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(vault.get("a")->size(), 1500u);
}

// A NUL cuts an entry name short in the store, so such a key would share another key's
// entries; bytes that are not UTF-8 can be neither a store entry's name nor a member of the
// file (every later save of it would fail). Both are refused in both modes, so the fallback
// file never holds a key that could not move back.
TEST_F(VaultTest, KeysThatAreNotPlainTextAreRefusedInBothModes) {
  auto failing = std::make_shared<FakeCredentialStore>();
  failing->set_read_back("vq-probe", std::nullopt);
  Vault file_vault(failing, folder(), protection());
  ASSERT_EQ(file_vault.mode(), VaultMode::PlainFile);
  auto& vault = ready_vault();
  ASSERT_EQ(vault.mode(), VaultMode::SystemVault);

  for (std::string_view key : {std::string_view("sb\0x", 4), std::string_view("sb\xff")}) {
    for (Vault* v : {&vault, &file_vault}) {
      auto set = v->set(key, "v");
      ASSERT_FALSE(set.has_value());
      EXPECT_NE(set.error().find("invalid vault key"), std::string::npos) << set.error();
      EXPECT_FALSE(v->remove(key).has_value());
      EXPECT_EQ(v->get(key), std::nullopt);
    }
  }
  EXPECT_TRUE(store_->users().empty());
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  ASSERT_TRUE(file_vault.set("sb", "v").has_value());
  EXPECT_EQ(file_vault.get("sb"), "v");
}

TEST_F(VaultTest, FailingProbeKeepsTheSessionInTheFallbackFile) {
  struct Case {
    const char* name;
    std::function<void(FakeCredentialStore&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"write fails",
       [](FakeCredentialStore& s) {
         s.set_fault([](CredentialOp op, const std::string&) -> std::optional<std::string> {
           if (op == CredentialOp::Set) return "Couldn't access platform secure storage: gone";
           return std::nullopt;
         });
       },
       "Couldn't access platform secure storage: gone"},
      {"read fails",
       [](FakeCredentialStore& s) {
         s.set_fault([](CredentialOp op, const std::string&) -> std::optional<std::string> {
           if (op == CredentialOp::Get) return "Platform secure storage failure: locked";
           return std::nullopt;
         });
       },
       "Platform secure storage failure: locked"},
      {"reads back another text", [](FakeCredentialStore& s) { s.set_read_back("vq-probe", "2"); },
       "probe read back a different value"},
      {"reads back nothing",
       [](FakeCredentialStore& s) { s.set_read_back("vq-probe", std::nullopt); },
       "probe read back a different value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeCredentialStore>();
    c.arrange(*store);
    Vault vault(store, folder(), protection());
    EXPECT_EQ(vault.mode(), VaultMode::PlainFile);
    EXPECT_TRUE(log_.contains("vault: system vault unavailable (" + c.reason +
                              "); keeping the login session in auth.json (plain file)"));
  }
}

TEST_F(VaultTest, FallbackFileHoldsOnlyProtectedValues) {
  store_->set_read_back("vq-probe", "0");
  write_auth_file({{"legacy", "plain text from before"}, {"count", 3}});
  ASSERT_EQ(vault_.mode(), VaultMode::PlainFile);

  const std::string secret = "refresh-token-4f1c9e";
  ASSERT_TRUE(vault_.set("sb-session", secret).has_value());
  EXPECT_EQ(vault_.get("sb-session"), secret);
  EXPECT_EQ(vault_.get("legacy"), "plain text from before");
  EXPECT_EQ(vault_.get("count"), std::nullopt);
  EXPECT_EQ(vault_.get("missing"), std::nullopt);

  const auto text = test::read_text(dir_ / "auth.json");
  EXPECT_EQ(text.find(secret), std::string::npos);
  // A plain value found in the file is not written back in clear.
  EXPECT_EQ(text.find("plain text from before"), std::string::npos);
  auto on_disk = json::parse(text);
  EXPECT_TRUE(platform::is_protected_form(on_disk["sb-session"]));
  EXPECT_TRUE(platform::is_protected_form(on_disk["legacy"]));
  EXPECT_EQ(on_disk["count"], 3);
  EXPECT_EQ(vault_.get("legacy"), "plain text from before");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(store_->users().empty());  // nothing went to the credential store

  // Damaged data reads as absent, never as garbage.
  auto damaged = on_disk["sb-session"];
  damaged["data"] = "AAAA" + damaged["data"].get<std::string>().substr(4);
  folder().open("auth.json").value()->set("damaged", damaged);
  EXPECT_EQ(vault_.get("damaged"), std::nullopt);

  EXPECT_FALSE(vault_.set("a#0", "x").has_value());
  ASSERT_TRUE(vault_.remove("sb-session").has_value());
  ASSERT_TRUE(vault_.remove("sb-session").has_value());
  EXPECT_EQ(vault_.get("sb-session"), std::nullopt);
  EXPECT_FALSE(json::parse(test::read_text(dir_ / "auth.json")).contains("sb-session"));

  // The store working again later in the same process changes nothing.
  store_->set_read_back("vq-probe", "1");
  EXPECT_EQ(vault_.mode(), VaultMode::PlainFile);
  expect_not_logged({secret});
}

TEST_F(VaultTest, FallbackFileMovesBackAndIsDeleted) {
  ASSERT_TRUE(store_
                  ->set(platform::make_credential_entry("com.tolvera.desktop", "kept").value(),
                        "newer value in the store")
                  .has_value());
  write_auth_file({{"protected", protect(std::string(1200, 'p'))},
                   {"plain", "plain secret"},
                   {"kept", protect("older value in the file")},
                   {"not-a-value", json::object({{"x", 1}})}});
  ASSERT_EQ(vault_.mode(), VaultMode::SystemVault);

  EXPECT_TRUE(log_.contains("vault: moved 3 item(s) from auth.json and deleted the file"));
  EXPECT_TRUE(log_.contains("vault: login session in the system vault"));
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_EQ(vault_.get("protected"), std::string(1200, 'p'));
  EXPECT_EQ(vault_.get("plain"), "plain secret");
  EXPECT_EQ(vault_.get("kept"), "newer value in the store");
  EXPECT_EQ(vault_.get("not-a-value"), std::nullopt);
  // The facility forgot the file: a later open starts empty instead of bringing it back.
  EXPECT_TRUE(folder().open("auth.json").value()->entries().empty());
  expect_not_logged({"plain secret", "older value", "pppp"});
}

// Members that could move at a later start stay in the file, protected; members that never
// can (a key or value the vault refuses) are dropped with a warning, and a file left with
// nothing else is deleted, so no start warns about it again.
TEST_F(VaultTest, FallbackFileKeepsOnlyWhatCanStillMove) {
  write_auth_file({{"a", protect("value a")},
                   {"b", "value b"},
                   {"c#0", "odd key"},
                   {std::string(511, 'l'), std::string(10001, 'x')}});
  store_->set_fault([](CredentialOp op, const std::string& user) -> std::optional<std::string> {
    if (op == CredentialOp::Set && user == "b#0") return "Platform secure storage failure: full";
    return std::nullopt;
  });
  ASSERT_EQ(vault_.mode(), VaultMode::SystemVault);
  EXPECT_TRUE(log_.contains(
      "vault: could not move b from auth.json: Platform secure storage failure: full"));
  EXPECT_TRUE(
      log_.contains("vault: dropped c#0 from auth.json: it can never move to the system "
                    "vault: invalid vault key"));
  EXPECT_TRUE(log_.contains("it can never move to the system vault: Attribute 'user' is longer"));
  EXPECT_TRUE(
      log_.contains("vault: moved 1 item(s) from auth.json; 1 stay there for a later start"));
  auto left = json::parse(test::read_text(dir_ / "auth.json"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(platform::is_protected_form(left["b"]));
  EXPECT_EQ(vault_.get("a"), "value a");
  EXPECT_EQ(vault_.get("b"), std::nullopt);

  // The next start moves the rest and deletes the file.
  store_->set_fault({});
  fake_.restart_store();
  Vault later(store_, folder(), protection());
  ASSERT_EQ(later.mode(), VaultMode::SystemVault);
  EXPECT_TRUE(log_.contains("vault: moved 1 item(s) from auth.json and deleted the file"));
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_EQ(later.get("b"), "value b");
  expect_not_logged({"value a", "value b", "odd key", "xxxx"});
}

// A damaged fallback file may hold secrets in clear: it is deleted, never kept aside.
TEST_F(VaultTest, DamagedFallbackFileIsDeletedNotKept) {
  for (VaultMode mode : {VaultMode::SystemVault, VaultMode::PlainFile}) {
    SCOPED_TRACE(mode == VaultMode::SystemVault ? "system vault" : "plain file");
    fake_.restart_store();
    test::write_text(dir_ / "auth.json", R"({"sb-session": "refresh-secret-77", )");
    auto store = std::make_shared<FakeCredentialStore>();
    if (mode == VaultMode::PlainFile) store->set_read_back("vq-probe", std::nullopt);
    Vault vault(store, folder(), protection());
    ASSERT_EQ(vault.mode(), mode);
    if (mode == VaultMode::PlainFile) {
      ASSERT_TRUE(vault.set("k", "v").has_value());
    }
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(test::read_text(e.path()).find("refresh-secret-77"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(dir_ / "auth.json.bad"));
    EXPECT_TRUE(log_.contains("deleted it, since a copy could hold secrets in clear"));
  }
  expect_not_logged({"refresh-secret-77"});
}

// Processes using the fallback file at once each keep every value they stored.
TEST_F(VaultTest, ProcessesStoringAtOnceLoseNoValue) {
  constexpr int kProcesses = 8;
  constexpr int kValues = 20;
  ASSERT_TRUE(protection().protect("make the key first").has_value());
  std::vector<int> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(test::start_in_child([this, p] {
      // A process of its own: its own folder object and protection over the same files.
      auto files = platform::file_store_folder(dir_);
      auto sealing = platform::folder_protection(files);
      auto store = std::make_shared<FakeCredentialStore>();
      store->set_read_back("vq-probe", std::nullopt);
      Vault vault(store, *files, *sealing);
      for (int i = 0; i < kValues; ++i) {
        if (!vault.set(fmt::format("p{}-{}", p, i), fmt::format("value {} {}", p, i))) ::_exit(3);
      }
    }));
  }
  for (int pid : children) {
    auto r = test::wait_child(pid);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << " " << r.signal;
  }
  store_->set_read_back("vq-probe", std::nullopt);
  ASSERT_EQ(vault_.mode(), VaultMode::PlainFile);
  int found = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      found += vault_.get(fmt::format("p{}-{}", p, i)) == fmt::format("value {} {}", p, i);
    }
  }
  EXPECT_EQ(found, kProcesses * kValues);
}

TEST_F(VaultTest, UndeletableFallbackFileIsReported) {
  fs::create_directories(dir_ / "auth.json" / "inside");
  ASSERT_EQ(vault_.mode(), VaultMode::SystemVault);
  EXPECT_TRUE(log_.contains("vault: moved 0 item(s) but could not delete auth.json: "));
  EXPECT_TRUE(log_.contains("vault: login session in the system vault"));
}

// The real Secret Service backend on a machine where no session bus answers: the probe
// fails and the session lives in the protected file.
TEST_F(VaultTest, WithoutASecretServiceTheSessionLivesInTheFallbackFile) {
  auto system = platform::make_secret_service_store();
  Vault vault(system, folder(), protection());
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.headless-session";
  ASSERT_TRUE(vault.set("sb-auth-token", secret).has_value());
  EXPECT_TRUE(
      log_.contains("vault: system vault unavailable (Couldn't access platform secure "
                    "storage: "));
  EXPECT_TRUE(log_.contains("); keeping the login session in auth.json (plain file)"));
  EXPECT_EQ(vault.get("sb-auth-token"), secret);
  auto on_disk = json::parse(test::read_text(dir_ / "auth.json"));
  EXPECT_TRUE(platform::is_protected_form(on_disk["sb-auth-token"]));
  ASSERT_TRUE(vault.remove("sb-auth-token").has_value());
  EXPECT_EQ(vault.get("sb-auth-token"), std::nullopt);

  // The application's vault behind the page commands takes the same path.
  platform::AppBuilder builder(fake_.shared());
  builder.manage(std::make_shared<Vault>(system, folder(), protection()));
  platform::fake::FakeApplication application(std::move(builder));
  auto& app = application.handle();
  ASSERT_TRUE(kv_set_blocking(app, "k", secret).has_value());
  EXPECT_EQ(kv_get_blocking(app, "k"), secret);
  EXPECT_TRUE(platform::is_protected_form(json::parse(test::read_text(dir_ / "auth.json"))["k"]));
  ASSERT_TRUE(kv_remove_blocking(app, "k").has_value());
  EXPECT_EQ(kv_get_blocking(app, "k"), std::nullopt);
  expect_not_logged({secret});
}

// The whole vault against gnome-keyring on a private bus: a file left by an earlier
// headless run moves in, values of several pieces round-trip, and removal clears them.
TEST_F(VaultTest, SecretServiceEndToEnd) {
  test::PrivateSessionBus bus(/*with_secret_service=*/true);
  if (!bus.problem().empty()) GTEST_SKIP() << "no Secret Service for the test: " << bus.problem();
  auto system = platform::make_secret_service_store();

  write_auth_file({{"from-file", protect("moved session")}, {"plain", "plain one"}});
  Vault vault(system, folder(), protection());
  ASSERT_EQ(vault.mode(), VaultMode::SystemVault);
  EXPECT_TRUE(log_.contains("vault: moved 2 item(s) from auth.json and deleted the file"));
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_EQ(vault.get("from-file"), "moved session");

  const std::string session = repeat("{\"t\":\"olá 🎉\"}", 200);  // over 3000 bytes
  ASSERT_TRUE(vault.set("sb-auth", session).has_value());
  auto entry = [](const std::string& user) {
    return platform::make_credential_entry("com.tolvera.desktop", user).value();
  };
  EXPECT_EQ(system->get(entry("sb-auth")).value(), "vq1:4");
  EXPECT_EQ(system->get(entry("vq-probe")).value(), std::nullopt);

  // A later process finds the same values.
  Vault later(system, folder(), protection());
  EXPECT_EQ(later.get("sb-auth"), session);
  EXPECT_EQ(later.get("plain"), "plain one");
  ASSERT_TRUE(later.set("sb-auth", "short").has_value());
  EXPECT_EQ(system->get(entry("sb-auth#1")).value(), std::nullopt);
  ASSERT_TRUE(later.remove("sb-auth").has_value());
  EXPECT_EQ(later.get("sb-auth"), std::nullopt);
  EXPECT_EQ(system->get(entry("sb-auth#0")).value(), std::nullopt);
  expect_not_logged({"moved session", "plain one", "olá"});
}

}  // namespace
}  // namespace tolvera
