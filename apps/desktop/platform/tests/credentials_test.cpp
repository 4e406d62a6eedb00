// The credential layer: the limits every backend shares (on the fake) and the Secret Service
// backend against a keyring daemon on a private session bus.
#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_credentials.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::CredentialEntry;
using platform::make_credential_entry;

CredentialEntry entry(std::string_view user, std::string_view service = "com.tolvera.desktop") {
  auto e = make_credential_entry(service, user);
  EXPECT_TRUE(e.has_value()) << e.error();
  return *e;
}

// "absent", "text: ..." or "error: ...", for comparisons with readable failures.
std::string show(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return "error: " + r.error();
  return *r ? "text: " + **r : "absent";
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(CredentialLimits, NamesAndTextsAreCheckedBeforeTheStore) {
  EXPECT_EQ(entry("vq-probe").target(), "vq-probe.com.tolvera.desktop");
  EXPECT_TRUE(make_credential_entry("com.tolvera.desktop", std::string(513, 'k')).has_value());
  auto long_user = make_credential_entry("com.tolvera.desktop", std::string(514, 'k'));
  ASSERT_FALSE(long_user.has_value());
  EXPECT_EQ(long_user.error(), "Attribute 'user' is longer than platform limit of 513 chars");
  auto long_target = make_credential_entry(std::string(32767, 's'), "u");
  ASSERT_FALSE(long_target.has_value());
  EXPECT_EQ(long_target.error(), "Attribute 'target' is longer than platform limit of 32767 chars");

  // The backends take names as C strings of text: a NUL would cut the name short and make it
  // another entry's, and bytes that are not UTF-8 cannot be stored at all.
  for (std::string_view bad : {std::string_view("sb\0x", 4), std::string_view("\xff\xfe")}) {
    auto odd_user = make_credential_entry("com.tolvera.desktop", bad);
    ASSERT_FALSE(odd_user.has_value());
    EXPECT_EQ(odd_user.error(), "Attribute user is invalid: must be UTF-8 text without NUL");
    auto odd_service = make_credential_entry(bad, "u");
    ASSERT_FALSE(odd_service.has_value());
    EXPECT_EQ(odd_service.error(), "Attribute service is invalid: must be UTF-8 text without NUL");
  }

  // The text limit counts UTF-16 bytes: two per BMP character, four per supplementary one.
  struct Case {
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {std::string(1280, 'a'), true}, {std::string(1281, 'a'), false},
      {repeat("é", 1280), true},      {repeat("é", 1281), false},
      {repeat("🎉", 640), true},       {repeat("🎉", 640) + "a", false},
  };
  platform::fake::FakeCredentialStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto set = store.set(entry("k"), c.text);
    EXPECT_EQ(set.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(
          set.error(),
          "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    }
  }
}

TEST(CredentialLimits, BytesThatAreNotTextReadAsAnError) {
  platform::fake::FakeCredentialStore store;
  store.put_raw("k", "\xff\xfe");
  auto got = store.get(entry("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(store.remove(entry("k")), true);
  EXPECT_EQ(store.remove(entry("k")), false);
}

class SecretServiceTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletesEntries) {
  test::PrivateSessionBus bus(/*with_secret_service=*/true);
  if (!bus.problem().empty()) GTEST_SKIP() << "no Secret Service for the test: " << bus.problem();
  auto store = platform::make_secret_service_store();

  EXPECT_EQ(show(store->get(entry("alpha"))), "absent");
  ASSERT_TRUE(store->set(entry("alpha"), "first").has_value());
  ASSERT_TRUE(store->set(entry("alpha", "other.service"), "elsewhere").has_value());
  ASSERT_TRUE(store->set(entry("alpha"), "olá 🎉").has_value());
  EXPECT_EQ(show(store->get(entry("alpha"))), "text: olá 🎉");
  EXPECT_EQ(show(store->get(entry("alpha", "other.service"))), "text: elsewhere");
  ASSERT_TRUE(store->set(entry("empty"), "").has_value());
  EXPECT_EQ(show(store->get(entry("empty"))), "text: ");

  EXPECT_EQ(store->remove(entry("alpha")), true);
  EXPECT_EQ(store->remove(entry("alpha")), false);
  EXPECT_EQ(show(store->get(entry("alpha"))), "absent");
  EXPECT_EQ(show(store->get(entry("alpha", "other.service"))), "text: elsewhere");

  // The service going away is an access failure, not "not found".
  bus.stop_secret_service();
  auto gone = store->get(entry("empty"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("Couldn't access platform secure storage: "))
      << gone.error();
}

TEST_F(SecretServiceTest, NoBusOrNoServiceCannotBeAccessed) {
  {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS",
                           test::unreachable_bus_address(tmp_.path()).c_str());
    auto got = platform::make_secret_service_store()->set(entry("k"), "v");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Couldn't access platform secure storage: "))
        << got.error();
  }
  test::PrivateSessionBus bus(/*with_secret_service=*/false);
  if (!bus.problem().empty()) GTEST_SKIP() << "no private bus for the test: " << bus.problem();
  auto got = platform::make_secret_service_store()->get(entry("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Couldn't access platform secure storage: ")) << got.error();
}

}  // namespace
}  // namespace tolvera
