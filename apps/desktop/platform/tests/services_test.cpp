// The platform services bundle: fake bundles side by side share nothing, the file store
// folder keeps one instance per file within itself, and protection is bound to its folder.
#include "platform/services.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kv_store.hpp"
#include "platform/protect.hpp"
#include "platform/runtime.hpp"
#include "platform_fake/fake_services.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeServices;

TEST(FakeServices, TwoBundlesSideBySideAreIndependent) {
  test::TempDir dir_a, dir_b;
  FakeServices a(dir_a.path()), b(dir_b.path());

  // Stores: the same file name opens a different file and instance in each bundle.
  auto store_a = a.services().store().open("settings.json").value();
  auto store_b = b.services().store().open("settings.json").value();
  EXPECT_NE(store_a, store_b);
  store_a->set("who", "a");
  ASSERT_TRUE(store_a->save());
  EXPECT_FALSE(store_b->get("who"));
  EXPECT_EQ(store_a->path(), dir_a.path() / "config" / "settings.json");
  a.services().store().close_all();
  EXPECT_FALSE(a.services().store().open("settings.json"));
  EXPECT_TRUE(b.services().store().open("settings.json"));

  // Clocks and timers: moving one bundle's time fires only its timers.
  const auto start_b = b.clock().now();
  int fired_a = 0, fired_b = 0;
  a.services().runtime().timers().after(5s, [&] { ++fired_a; });
  b.services().runtime().timers().after(5s, [&] { ++fired_b; });
  a.advance(10s);
  EXPECT_EQ(fired_a, 1);
  EXPECT_EQ(fired_b, 0);
  EXPECT_EQ(b.clock().now(), start_b);

  // Environment, audio and credentials.
  a.env().set("VQ_X", " one ");
  EXPECT_EQ(a.services().env().var_or("VQ_X", "dflt"), "one");
  EXPECT_EQ(b.services().env().var_or("VQ_X", "dflt"), "dflt");
  a.audio().add_endpoint(platform::AudioDirection::Input, {.id = "m", .name = "Mic"});
  EXPECT_EQ(a.services().audio().devices(platform::AudioDirection::Input)->size(), 1u);
  EXPECT_TRUE(b.services().audio().devices(platform::AudioDirection::Input)->empty());
  auto entry = platform::make_credential_entry("svc", "user").value();
  ASSERT_TRUE(a.services().credentials().set(entry, "secret"));
  EXPECT_FALSE(b.services().credentials().get(entry).value());

  // Protection: each bundle's key lives in its own folder; one cannot open the other's.
  auto form = a.services().protection().protect("secret").value();
  EXPECT_EQ(a.services().protection().unprotect(form).value_or("?"), "secret");
  EXPECT_TRUE(std::filesystem::exists(dir_a.path() / "config" / "protect.key"));
  EXPECT_FALSE(b.services().protection().unprotect(form));
}

TEST(FakeServices, SaveFaultAndRestartAreThisBundlesOnly) {
  test::TempDir dir_a, dir_b;
  FakeServices a(dir_a.path()), b(dir_b.path());
  a.set_save_fault([](const std::filesystem::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk gone"));
  });
  auto store_a = a.services().store().open("s.json").value();
  auto store_b = b.services().store().open("s.json").value();
  store_a->set("k", 1);
  store_b->set("k", 1);
  auto failed = store_a->save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk gone");
  EXPECT_TRUE(store_b->save());
  a.set_save_fault({});
  ASSERT_TRUE(store_a->save());

  // A restart forgets the instances: the next open reads the file again.
  store_a->set("unsaved", true);
  a.restart_store();
  auto reopened = a.services().store().open("s.json").value();
  EXPECT_NE(reopened, store_a);
  EXPECT_EQ(reopened->get("k"), nlohmann::json(1));
  EXPECT_FALSE(reopened->get("unsaved"));
  EXPECT_EQ(b.services().store().open("s.json").value(), store_b);
}

TEST(StoreFolder, WithoutAFolderEveryOpenFails) {
  auto folder = platform::file_store_folder(std::nullopt);
  EXPECT_FALSE(folder->folder());
  EXPECT_FALSE(folder->open("settings.json"));
  auto protection = platform::folder_protection(folder);
  EXPECT_FALSE(protection->protect("x"));
}

TEST(Services, AMissingPartEndsTheProcess) {
  EXPECT_DEATH(platform::Services(platform::ServiceParts{}), "part missing");
}

TEST(Runtime, DestroyingItWaitsForRunningWorkAndDropsTheRest) {
  std::atomic<bool> finished{false};
  std::atomic<int> late{0};
  std::promise<void> started;
  {
    platform::Runtime rt(nullptr, 1);
    rt.spawn_blocking([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    started.get_future().wait();
    // Queued behind a busy worker, and a timer far in the future: neither runs.
    rt.spawn([&] { std::this_thread::sleep_for(20ms); });
    rt.spawn([&] { ++late; });
    rt.timers().after(1h, [&] { ++late; });
  }
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(late.load(), 1);  // the second task may have started before the stop
}

}  // namespace
}  // namespace tolvera
