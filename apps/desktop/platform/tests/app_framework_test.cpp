// The framework's GLib backend and its fake: main-thread posting, run events and exit codes,
// prevented exits, setup failures, managed-state lookups, and a real second start handing
// its arguments to the running instance.
#include "platform/app_framework.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/linux/backends.hpp"
#include "platform_fake/fake_app.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

using platform::RunEventKind;
using namespace std::chrono_literals;

struct Counter {
  std::mutex mutex;
  int value = 0;
};

platform::AppContext test_context() {
  platform::AppContext context;
  context.identifier = "com.tolvera.test";
  context.product_name = "Test";
  context.version = "0";
  return context;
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

// The loop's context is the process's default one and outlives the application: a wake still
// due when the loop ends must leave with it, or a later application's loop runs it against
// the one that is gone.
TEST(GlibFramework, AJobPostedAsTheLoopEndsLeavesNothingDueInTheContext) {
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "posted while ending" : "posted before any run");
    auto application = build(platform::AppBuilder{});
    auto& app = application->handle();
    if (run) {
      ASSERT_TRUE(app.run_on_main_thread([&app] {
        app.exit(0);
        // Queued after the drain took its batch: due when the loop quits.
        (void)app.run_on_main_thread([] {});
      }));
      ASSERT_TRUE(application->run({}));
    } else {
      ASSERT_TRUE(app.run_on_main_thread([] {}));
    }
    application.reset();
    EXPECT_FALSE(g_main_context_pending(nullptr));
  }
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

// A window call from another thread that the ending loop drops unrun is answered, not left
// waiting: the workers that made it are joined after the loop.
TEST(GlibFramework, AWindowCallTheEndingLoopDropsIsAnswered) {
  auto application = build(platform::AppBuilder{});
  std::promise<bool> answered;
  auto answer = answered.get_future();
  auto code = application->run([&](platform::App& a, platform::RunEvent& e) {
    if (e.kind() == RunEventKind::Ready) a.exit(0);
    if (e.kind() != RunEventKind::Exit) return;
    std::thread([&a, &answered] {
      (void)a.window_labels();
      answered.set_value(true);
    }).detach();
    // Time for the call to be queued before the loop ends; later, it is refused at once.
    std::this_thread::sleep_for(300ms);
  });
  ASSERT_TRUE(code);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the caller still waits";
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

// The web engine's processes inherit the choice: made only without a render node, and never
// over a value the user set.
TEST(SoftwareDrawing, IsChosenOnlyWithoutARenderNodeAndAUserValueStands) {
  const bool render_node = platform::gpu_render_node();
  // Each variable with the value chosen for it where there is no GPU.
  const std::pair<const char*, const char*> chosen[] = {{"LP_NUM_THREADS", "0"},
                                                        {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                                                        {"WEBKIT_SKIA_GPU_PAINTING_THREADS", "0"},
                                                        {"WEBKIT_SKIA_CPU_PAINTING_THREADS", "0"}};
  for (const auto& [name, value] : chosen) {
    auto r = test::run_in_child([name] {
      ::setenv(name, "3", 1);
      const bool chose = platform::choose_software_drawing();
      std::printf("%d %s\n", chose, std::getenv(name));
      ::unsetenv(name);
      (void)platform::choose_software_drawing();
      const char* now = std::getenv(name);
      std::printf("%s\n", now ? now : "unset");
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.out, render_node ? "0 3\nunset\n" : std::string("1 3\n") + value + "\n") << name;
  }
}

// The optimizing script compilers are left off for the engine's processes, unless the user
// chose otherwise.
TEST(ScriptOptimizers, AreLeftOffAndAUserValueStands) {
  for (const char* name : {"JSC_useDFGJIT", "JSC_useFTLJIT"}) {
    auto r = test::run_in_child([name] {
      ::setenv(name, "1", 1);
      platform::limit_script_optimizers();
      std::printf("%s\n", std::getenv(name));
      ::unsetenv(name);
      platform::limit_script_optimizers();
      const char* now = std::getenv(name);
      std::printf("%s\n", now ? now : "unset");
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.out, "1\n0\n") << name;
  }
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

// A running instance that holds the lock and listens, but whose loop never serves the socket,
// and a second start of the real executable against it.
struct SilentInstance {
  test::Xvfb xvfb;  // a second start that takes over opens the windows
  test::TempDir dir;
  std::string path;
  int lock_fd = -1;
  int listen_fd = -1;
  int pid = -1;

  SilentInstance() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    path = (dir.path() / "com.tolvera.desktop.sock").string();
    lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr = address();
    EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd, 64), 0);
  }
  ~SilentInstance() {
    if (pid > 0) test::stop_program(pid, SIGKILL);
    release();
  }
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
  }
  void start_second() {
    test::ExecOptions opts;
    opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
    opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    if (xvfb.ok()) opts.env["DISPLAY"] = xvfb.display();
    pid = test::start_program(test::product_executable(), {"tolvera://auth/x"}, opts);
  }
  // The exit status of the second start, none when it still runs after `limit`.
  std::optional<int> wait_second(std::chrono::seconds limit) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
    }
    return std::nullopt;
  }
  void release() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (lock_fd >= 0) ::close(lock_fd);
    listen_fd = lock_fd = -1;
  }
};

TEST(SingleInstance, AnInstanceThatNeverAnswersGetsTheArgumentsOnceAndTheSecondStartEnds) {
  SilentInstance first;
  first.start_second();
  auto status = first.wait_second(30s);
  ASSERT_TRUE(status) << "the second start kept waiting";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);

  // Its message was sent once: a later turn of the busy loop must not see it twice.
  int messages = 0;
  for (int client; (client = ::accept4(first.listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    char head[4] = {};
    if (::recv(client, head, sizeof head, MSG_DONTWAIT) == 4 && std::string_view(head, 4) == "TVSI")
      ++messages;
    ::close(client);
  }
  EXPECT_EQ(messages, 1);
}

TEST(SingleInstance, AnEndedLoopRefusesLaterStartsAtOnce) {
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string path = (dir.path() / "i.sock").string();
  platform::AppBuilder builder;
  builder.single_instance([](platform::App&, std::vector<std::string>, std::string) {});
  builder.single_instance_socket(path);
  auto app = build(std::move(builder));
  ASSERT_TRUE(app);
  app->handle().exit(0);
  EXPECT_EQ(app->run({}), 0);

  // The process still holds the lock while it ends; a start now is refused rather than
  // left waiting for an answer.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(SingleInstance, AStartWhileTheRunningInstanceEndsTakesOver) {
  SilentInstance first;
  first.start_second();
  // The second start's message is waiting; then the first instance ends without answering.
  pollfd pending{first.listen_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 60000), 1) << "the second start never connected";
  first.release();

  // The second start becomes the running instance and listens on the socket.
  bool listening = false;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       !listening && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = first.address();
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
  }
  EXPECT_TRUE(listening);
  EXPECT_FALSE(first.wait_second(1s)) << "the second start ended instead of taking over";
}

}  // namespace
}  // namespace tolvera
