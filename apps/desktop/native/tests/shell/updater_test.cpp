// The update commands as the pages meet them, against a release server started by the test:
// a manifest, a package signed by `minisign` served in pieces over verified TLS, and a program
// folder of the test's own that an install replaces.
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "peers/update_server.hpp"
#include "platform/base64.hpp"
#include "shell/commands_fixture.hpp"
#include "shell/run_events.hpp"
#include "support/release_signing.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::UpdateServer;

constexpr std::string_view kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::string_view kConfiguredPath = "/api/desktop/update/linux/x86_64/0.3.35";

// What a served release may do otherwise than by default.
struct Extra {
  // The signature's trusted comment; by default minisign's fields and "version:<version>".
  std::optional<std::string> trusted = {};
  std::optional<std::string> url = {};
  std::shared_future<void> hold = {};
};

class UpdaterTest : public test::CommandsTest {
 protected:
  static void SetUpTestSuite() { (void)test::test_ca(); }

  void SetUp() override {
    if (!test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    CommandsTest::SetUp();
    key_ = test::make_signing_key(dir_.path(), "release");
    test::write_text(program_, "old program");
    fs::permissions(program_, fs::perms::owner_all);
    UpdaterSetup& setup = app().state<UpdaterSetup>();
    setup.config.endpoints = {server_.base_url() +
                              "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"};
    setup.config.pubkey = platform::base64_encode(key_.pub_text());
    setup.version = "0.3.35";
    setup.program = program_;
    setup.restart = [this](platform::App&) { ++restarts_; };
    serve_release("0.3.36", package({{"tolvera_translate", "new program", true},
                                     {"lib/data.txt", "data", false}}));
  }

  void TearDown() override {
    CommandsTest::TearDown();
    quitting_flag.store(false);
  }

  struct Entry {
    std::string path, text;
    bool exec;
  };
  // A gzip'd tar of `entries`, as a release packs the program's folder.
  std::string package(const std::vector<Entry>& entries, const std::string& tar_options = "") {
    const fs::path root = dir_.path() / ("pack" + std::to_string(++packs_));
    for (const Entry& e : entries) {
      test::write_text(root / e.path, e.text);
      if (e.exec) fs::permissions(root / e.path, fs::perms::owner_all);
    }
    const fs::path out = root.string() + ".tar.gz";
    const std::string cmd =
        "tar -czf '" + out.string() + "' -C '" + root.string() + "' " + tar_options + " .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return test::read_text(out);
  }

  // The manifest at the configured endpoint, and `bytes` as the package in three pieces,
  // signed as they are unless `served` replaces what goes out.
  void serve_release(const std::string& version, const std::string& bytes,
                     std::optional<std::string> served = std::nullopt, bool content_length = true,
                     const Extra& extra = {}) {
    const fs::path file = dir_.path() / "signed-package";
    test::write_text(file, bytes);
    const std::string signature = test::sign_file(
        key_, file, false,
        extra.trusted.value_or("timestamp:1740819900\tfile:package.tar.gz\thashed\tversion:" +
                               version));
    json manifest = {{"version", version},
                     {"notes", "Fixes"},
                     {"pub_date", "2025-03-01T09:05:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", extra.url.value_or(server_.base_url() + "/package.tar.gz")},
                         {"signature", platform::base64_encode(signature)}}}}}};
    server_.route(std::string(kConfiguredPath), {.chunks = {manifest.dump()}});
    const std::string out = served.value_or(bytes);
    const size_t third = out.size() / 3;
    server_.route("/package.tar.gz", {.chunks = {out.substr(0, third), out.substr(third, third),
                                                 out.substr(2 * third)},
                                      .contentLength = content_length,
                                      .hold = extra.hold});
    package_size_ = out.size();
  }

  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : app().events_named("vq://update-progress"))
      out.push_back(json::parse(e.payload_json));
    return out;
  }
  bool pending() {
    PendingUpdate& p = app().state<PendingUpdate>();
    MutexLock lock(p.mutex);
    return p.update.has_value();
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program_.parent_path().parent_path()))
      if (e.path().filename() != "app") names.push_back(e.path().filename().string());
    return names;
  }

  UpdateServer server_{{.tls = test::test_ca().issue({"localhost", "127.0.0.1"})}};
  test::SigningKey key_;
  fs::path program_ = dir_.path() / "opt" / "app" / "tolvera_translate";
  int restarts_ = 0;
  int packs_ = 0;
  size_t package_size_ = 0;
};

TEST_F(UpdaterTest, OverrideIsTrimmedLoggedAndHeldToHttps) {
  struct Case {
    std::string value;
    std::string answer;  // "" when the check finds the update
    std::optional<std::string> logged;
  };
  const std::string manifest_url = server_.base_url() + std::string(kConfiguredPath);
  const std::vector<Case> cases = {
      {"  " + manifest_url + "\t\n", "", "[\"" + manifest_url + "\"]"},
      {"http://localhost:1", std::string(kInsecure), "[\"http://localhost:1\"]"},
      {"http://127.0.0.1:1/x", std::string(kInsecure), "[\"http://127.0.0.1:1/x\"]"},
      {"https://", std::string(kNoEndpoints), "[\"https://\"]"},
      // Not an override: the configured endpoint answers, and nothing is logged.
      {"HTTPS://example.invalid/", "", std::nullopt},
      {"ftp://example.invalid/", "", std::nullopt},
      {"   ", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fake_.env().set("VQ_UPDATE_URL", c.value);
    test::LogCapture log;
    auto reply = call("update_check");
    if (c.answer.empty())
      EXPECT_TRUE(reply) << reply.error();
    else
      EXPECT_EQ(reply ? std::string() : reply.error(), c.answer);
    if (c.logged)
      EXPECT_TRUE(log.contains("updater: endpoint override " + *c.logged));
    else
      EXPECT_FALSE(log.contains("endpoint override"));
  }
}

// A check answers the offer and keeps it; an install then takes it without asking again,
// reports each piece, swaps the program's folder and restarts once.
TEST_F(UpdaterTest, CheckThenInstallReplacesTheProgramAndRestarts) {
  test::LogCapture log;
  EXPECT_EQ(ok("update_check"), json::parse(R"({"version":"0.3.36","currentVersion":"0.3.35",
      "notes":"Fixes","date":"2025-03-01 9:05:00.0 +00:00:00"})"));
  EXPECT_TRUE(log.contains("updater: 0.3.35 -> 0.3.36 available"));
  EXPECT_EQ(*call("update_check"), R"({"version":"0.3.36","currentVersion":"0.3.35",)"
                                   R"("notes":"Fixes","date":"2025-03-01 9:05:00.0 +00:00:00"})");
  const size_t asked = server_.requests().size();

  EXPECT_EQ(ok("update_install"), json());
  EXPECT_EQ(server_.requests().size(), asked + 1) << "the pending update was checked again";
  EXPECT_EQ(server_.requests().back(), "GET /package.tar.gz application/octet-stream");

  const std::vector<json> events = progress();
  ASSERT_EQ(events.size(), 5u);
  const size_t third = package_size_ / 3;
  const uint64_t steps[] = {third, 2 * third, package_size_};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(events[i],
              (json{{"stage", "download"}, {"downloaded", steps[i]}, {"total", package_size_}}));
  EXPECT_EQ(events[3], (json{{"stage", "install"}, {"downloaded", 0}, {"total", nullptr}}));
  EXPECT_EQ(events[4], (json{{"stage", "restart"}, {"downloaded", 0}, {"total", nullptr}}));
  EXPECT_EQ(events[3].dump(), R"({"downloaded":0,"stage":"install","total":null})");

  EXPECT_EQ(test::read_text(program_), "new program");
  EXPECT_EQ(test::read_text(program_.parent_path() / "lib" / "data.txt"), "data");
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(leftovers().empty()) << "the work folder (and the old program) stays behind";
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(quitting_flag.load());
  EXPECT_FALSE(pending());
}

// An install that died midway left its work folder (here after the swap: the old program);
// the next install clears it, and nothing else beside the program.
TEST_F(UpdaterTest, AnInterruptedInstallsLeftoversGoWithTheNextInstall) {
  const fs::path parent = program_.parent_path().parent_path();
  test::write_text(parent / ".app.update-0123456789abcdef" / "tolvera_translate", "old program");
  test::write_text(parent / ".app.update-notours" / "keep", "x");
  test::write_text(parent / "other" / "keep", "x");
  EXPECT_EQ(ok("update_install"), json());
  EXPECT_EQ(test::read_text(program_), "new program");
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".app.update-notours", "other"}));
}

TEST_F(UpdaterTest, InstallWithoutAnOfferChecksItselfAndReportsUnknownSizes) {
  serve_release("0.3.36", package({{"tolvera_translate", "new program", true}}), std::nullopt,
                false);
  EXPECT_TRUE(call("update_install"));
  const std::vector<json> events = progress();
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["stage"], "download");
    EXPECT_TRUE(events[i]["total"].is_null());
  }
  EXPECT_EQ(events[2]["downloaded"], package_size_);
  EXPECT_EQ(test::read_text(program_), "new program");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdaterTest, NothingNewerEmptiesTheOfferAndInstallAnswersNoUpdate) {
  ASSERT_TRUE(call("update_check"));
  EXPECT_TRUE(pending());
  serve_release("0.3.35", package({{"tolvera_translate", "same", true}}));
  EXPECT_EQ(*call("update_check"), "null");
  EXPECT_FALSE(pending());
  EXPECT_EQ(err("update_install"), "no update");
  EXPECT_TRUE(progress().empty());

  // A failed check keeps what an earlier one found.
  serve_release("0.3.36", package({{"tolvera_translate", "new program", true}}));
  ASSERT_TRUE(call("update_check"));
  server_.route(std::string(kConfiguredPath), {.status = 500, .chunks = {"down"}});
  EXPECT_FALSE(call("update_check"));
  EXPECT_TRUE(pending());
}

TEST_F(UpdaterTest, RefusedWhileTranslatingWithNoEventAndTheOfferKept) {
  ASSERT_TRUE(call("update_check"));
  start_bare_run();
  EXPECT_EQ(err("update_install"), "translation_on");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(pending());
  EXPECT_EQ(test::read_text(program_), "old program");
}

// Nothing of a package that does not verify is unpacked or run; a verified package that would
// leave no program, or reaches outside its folder, is refused before the swap.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheOldProgram) {
  const std::string good = package({{"tolvera_translate", "new program", true}});
  const fs::path outside = dir_.path() / "outside" / "evil";
  std::string altered = good;
  altered[altered.size() / 2] ^= 0x20;
  struct Case {
    std::string name;
    std::string signed_bytes;
    std::optional<std::string> served;
    std::string answer;
    // The program the launcher starts, beside it; none: the launcher is the program.
    std::string body = {};
  };
  const std::vector<Case> cases = {
      {"altered after signing", good, altered, "The signature verification failed"},
      {"no program inside", package({{"other", "x", true}}), std::nullopt,
       "the package holds no tolvera_translate"},
      {"an entry outside the folder",
       package({{"tolvera_translate", "new program", true}, {"evil", "x", false}},
               "--transform 's,^\\./evil,../evil,'"),
       std::nullopt, "the update package cannot be unpacked: unsafe entry ../evil"},
      {"an entry at an absolute path",
       package({{"tolvera_translate", "new program", true}, {"evil", "x", false}},
               "-P --transform 's|^\\./evil|" + outside.string() + "|'"),
       std::nullopt, "the update package cannot be unpacked: unsafe entry " + outside.string()},
      {"the launcher without the program it starts", good, std::nullopt,
       "the package holds no tolvera_translate_app", "tolvera_translate_app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().clear_events();
    serve_release("0.3.36", c.signed_bytes, c.served);
    app().state<UpdaterSetup>().body =
        c.body.empty() ? fs::path() : program_.parent_path() / c.body;
    EXPECT_EQ(err("update_install"), c.answer);
    EXPECT_EQ(test::read_text(program_), "old program");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(program_.parent_path().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(outside));
    const std::vector<json> events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["stage"], "install");
    EXPECT_FALSE(pending());
  }
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(quitting_flag.load());
}

// The manifest's version is not signed; the signature's trusted comment is. A package is
// installed only as the version it was signed for, and only when that one is newer.
TEST_F(UpdaterTest, TheSignedVersionDecidesWhatIsInstalled) {
  const std::string bytes = package({{"tolvera_translate", "older program", true}});
  struct Case {
    std::string name;
    std::string trusted;
    std::string running;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"an older release served as newer", "timestamp:1\tfile:p.tar.gz\tversion:0.3.34", "0.3.35",
       "its signature is for version 0.3.34"},
      {"no version signed", "timestamp:1\tfile:p.tar.gz\thashed", "0.3.35",
       "its signature names no version"},
      {"two versions signed", "version:0.3.36 version:0.3.34", "0.3.35",
       "its signature names no version"},
      {"the running version", "version:0.3.36", "0.3.36",
       "it is not newer than the running 0.3.36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release("0.3.36", bytes, std::nullopt, true, {.trusted = c.trusted});
    ASSERT_TRUE(call("update_check"));
    app().state<UpdaterSetup>().version = c.running;
    test::LogCapture log;
    EXPECT_EQ(err("update_install"), "The signature verification failed");
    EXPECT_TRUE(log.contains("updater: package 0.3.36 refused: " + c.logged));
    EXPECT_EQ(test::read_text(program_), "old program");
    EXPECT_TRUE(leftovers().empty());
    app().state<UpdaterSetup>().version = "0.3.35";
  }
  // Signed for the offered version, with minisign's own fields around it, as a "v" release.
  serve_release("v0.3.36", bytes, std::nullopt, true,
                {.trusted = "timestamp:1 version:v0.3.36\tfile:p.tar.gz"});
  EXPECT_EQ(ok("update_install"), json());
  EXPECT_EQ(test::read_text(program_), "older program");
  EXPECT_EQ(restarts_, 1);
}

// A second install while the first downloads answers that one runs, and leaves the first's
// work folder to it.
TEST_F(UpdaterTest, OneInstallAtATime) {
  std::promise<void> release;
  serve_release("0.3.36", package({{"tolvera_translate", "new program", true}}), std::nullopt, true,
                {.hold = release.get_future().share()});
  auto first = std::async(std::launch::async, [this] { return call("update_install"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (progress().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(progress().empty()) << "the first install did not start downloading";
  EXPECT_EQ(err("update_install"), "An update is already being installed");
  EXPECT_EQ(leftovers().size(), 1u) << "the first install's work folder went";
  release.set_value();
  const CommandReply answer = first.get();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(test::read_text(program_), "new program");
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(leftovers().empty());
}

// Only a secure address is taken for the package, whatever the manifest's own address was.
TEST_F(UpdaterTest, APackageAddressMustBeHttps) {
  for (const std::string url : {"http://localhost:1/package.tar.gz", "ftp://localhost/p.tar.gz",
                                "HTTP://localhost/p.tar.gz"}) {
    SCOPED_TRACE(url);
    serve_release("0.3.36", package({{"tolvera_translate", "new program", true}}), std::nullopt,
                  true, {.url = url});
    EXPECT_EQ(err("update_check"), kInsecure);
    EXPECT_EQ(err("update_install"), kInsecure);
    EXPECT_FALSE(pending());
  }
  EXPECT_EQ(test::read_text(program_), "old program");
}

TEST_F(UpdaterTest, OversizedPackagesAreRefusedWhileArriving) {
  app().state<UpdaterSetup>().maxPackage = 100;
  for (bool content_length : {true, false}) {
    serve_release("0.3.36", package({{"tolvera_translate", std::string(4000, 'p'), true}}),
                  std::nullopt, content_length);
    EXPECT_EQ(err("update_install"), "the update package is too large");
    EXPECT_EQ(test::read_text(program_), "old program");
  }
}

TEST(UpdaterRules, VersionsAndDates) {
  EXPECT_TRUE(version_newer("0.3.36", "0.3.35"));
  EXPECT_TRUE(version_newer("0.10.0", "0.9.9"));
  EXPECT_TRUE(version_newer("1.0.0", "1.0.0-beta.2"));
  EXPECT_FALSE(version_newer("0.3.35", "0.3.35"));
  EXPECT_FALSE(version_newer("0.3.34", "0.3.35"));
  EXPECT_FALSE(version_newer("0.3", "0.2.0"));
  EXPECT_FALSE(version_newer("x", "0.2.0"));

  const std::pair<std::string, std::optional<std::string>> dates[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01T19:05:07.250+02:30", "2025-03-01 19:05:07.25 +02:30:00"},
      {"2025-12-31T00:00:00.000000001-05:00", "2025-12-31 0:00:00.000000001 -05:00:00"},
      {"2025-03-01", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(update_date_text(in), out) << in;
}

}  // namespace
}  // namespace tolvera
