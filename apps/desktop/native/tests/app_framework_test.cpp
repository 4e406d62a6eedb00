// The framework's GLib backend and its fake: main-thread posting, run events and exit codes,
// prevented exits, setup failures, managed-state lookups, and a real second start handing
// its arguments to the running instance.
#include "platform/app_framework.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform_fake/fake_app.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::RunEventKind;
using namespace std::chrono_literals;

struct Counter {
  std::mutex mutex;
  int value = 0;
};

platform::AppContext test_context() {
  return {"com.tolvera.test", "Test", "0", {}};
}

std::unique_ptr<platform::Application> build(platform::AppBuilder builder) {
  auto app = platform::build_application(std::move(builder), test_context(), {"test"});
  EXPECT_TRUE(app);
  return app ? std::move(*app) : nullptr;
}

TEST(GlibFramework, PostedJobsRunOnTheMainThreadInOrderAndExitCarriesTheCode) {
  auto application = build(platform::AppBuilder{});
  auto& app = application->handle();
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_main = true;
  std::vector<RunEventKind> events;

  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(app.run_on_main_thread([&, i] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_id;
        order.push_back(i);
      }));
    }
    app.exit(7);
  });
  auto code =
      application->run([&](platform::App&, platform::RunEvent& e) { events.push_back(e.kind()); });
  poster.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_main);
  EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested,
                                               RunEventKind::Exit}));
  // Once the loop has ended, posting is refused.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

TEST(GlibFramework, APreventedExitKeepsTheLoopRunning) {
  auto application = build(platform::AppBuilder{});
  auto& app = application->handle();
  int requests = 0;
  auto code = application->run([&](platform::App& a, platform::RunEvent& e) {
    if (e.kind() == RunEventKind::Ready) a.exit(1);
    if (e.kind() != RunEventKind::ExitRequested) return;
    if (++requests == 1) {
      e.prevent_exit();
      a.exit(2);
    }
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_EQ(requests, 2);
  (void)app;
}

TEST(GlibFramework, SetupRunsFirstAndItsErrorEndsTheRun) {
  platform::AppBuilder builder;
  builder.manage(std::make_shared<Counter>());
  builder.setup([](platform::App& app) -> std::expected<void, std::string> {
    app.state<Counter>().value = 42;
    return std::unexpected(std::string("tray failed"));
  });
  auto application = build(std::move(builder));
  bool ready = false;
  auto code = application->run([&](platform::App&, platform::RunEvent& e) {
    ready = ready || e.kind() == RunEventKind::Ready;
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "tray failed");
  EXPECT_FALSE(ready);
  EXPECT_EQ(application->handle().state<Counter>().value, 42);
}

TEST(ManagedState, LookupOfAnUnregisteredTypeEndsTheProcess) {
  auto r = test::run_in_child([] {
    platform::fake::FakeApplication application{platform::AppBuilder{}};
    (void)application.handle().state<Counter>();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_NE(r.err.find("state not managed: tolvera::(anonymous namespace)::Counter"),
            std::string::npos)
      << r.err;
}

TEST(FakeFramework, RunsPostedJobsInOrderIncludingJobsTheyPost) {
  platform::fake::FakeApplication application{platform::AppBuilder{}};
  auto& app = application.handle();
  std::vector<std::string> order;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    order.push_back("a");
    (void)app.run_on_main_thread([&] { order.push_back("c"); });
  }));
  ASSERT_TRUE(app.run_on_main_thread([&] { order.push_back("b"); }));
  EXPECT_EQ(order.size(), 0u);  // nothing runs until the test says so
  EXPECT_EQ(application.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  auto idle = application.run({});
  EXPECT_FALSE(idle);  // would wait forever
  app.exit(4);
  EXPECT_EQ(application.run({}), 4);
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheRunningInstance) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());

  std::mutex m;
  std::condition_variable cv;
  bool delivered = false;
  std::vector<std::string> args;
  std::string cwd;

  platform::AppBuilder builder;
  builder.single_instance([&](platform::App& app, std::vector<std::string> a, std::string c) {
    std::lock_guard lock(m);
    args = std::move(a);
    cwd = std::move(c);
    delivered = true;
    cv.notify_all();
    app.exit(0);
  });
  // The product itself uses this identifier, so its executable finds this instance.
  auto built = platform::build_application(std::move(builder),
                                           {"com.tolvera.desktop", "Test", "0", {}}, {"first"});
  ASSERT_TRUE(built);
  auto& application = **built;

  test::ChildResult second;
  ssize_t garbage_answer = -1;
  std::thread starter([&] {
    // A peer speaking nonsense is hung up on and the instance keeps serving.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir.path() / "com.tolvera.desktop.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string huge = "TVSI";
      huge += std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8);  // one string of 2 GiB
      ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
      char c;
      garbage_answer = ::recv(fd, &c, 1, 0);
    }
    ::close(fd);
    test::ExecOptions opts;
    opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
    opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    second =
        test::run_program(test::product_executable(), {"tolvera://sala/abc", "two words"}, opts);
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return delivered; })) application.handle().exit(99);
  });
  auto code = application.run({});
  starter.join();

  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(garbage_answer, 0);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], test::product_executable());
  EXPECT_EQ(args[1], "tolvera://sala/abc");
  EXPECT_EQ(args[2], "two words");
  EXPECT_EQ(cwd, std::filesystem::current_path().string());
  // The second start wrote its own first line before handing over.
  EXPECT_NE(second.err.find("start pid="), std::string::npos);
}


TEST(SingleInstance, AnInstanceThatNeverAnswersGetsTheArgumentsOnceAndTheSecondStartEnds) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // A running instance that holds the lock and listens, but whose loop is busy.
  const std::string path = (dir.path() / "com.tolvera.desktop.sock").string();
  int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 64), 0);

  test::ExecOptions opts;
  opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
  opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
  int pid = test::start_program(test::product_executable(), {"tolvera://auth/x"}, opts);
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) test::stop_program(pid, SIGKILL);
  EXPECT_TRUE(ended) << "the second start kept waiting";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) != 0);

  // Its message was sent once: a later turn of the busy loop must not see it twice.
  int messages = 0;
  for (int client; (client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    char head[4] = {};
    if (::recv(client, head, sizeof head, MSG_DONTWAIT) == 4 &&
        std::string_view(head, 4) == "TVSI")
      ++messages;
    ::close(client);
  }
  EXPECT_EQ(messages, 1);
  ::close(listen_fd);
  ::close(lock_fd);
}

}  // namespace
}  // namespace tolvera
