// The log file: record form, filter, rotation at start and while writing, the retry of a
// lost file, the start-up line, and the fatal-error records (in child processes, since they
// end the process).
#include "base/logfile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/app_framework.hpp"
#include "platform/thread.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/manual_clock.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

void write_file_of_size(const fs::path& p, uint64_t size, char fill = 'a') {
  std::ofstream out(p, std::ios::binary);
  out << std::string(static_cast<size_t>(size), fill);
}

TEST(LogRecord, FormatsTimeLevelTargetAndContinuationLines) {
  auto t = std::chrono::system_clock::time_point(
      std::chrono::seconds(1772357405));  // 2026-03-01T09:30:05Z
  EXPECT_EQ(format_log_record(log::Level::Info, "tolvera_translate_lib::x", "hello", t),
            "[2026-03-01T09:30:05Z INFO  tolvera_translate_lib::x] hello\n");
  EXPECT_EQ(format_log_record(log::Level::Warn, "t", "a\nb", t),
            "[2026-03-01T09:30:05Z WARN  t] a\n    b\n");
  EXPECT_EQ(format_log_record(log::Level::Error, "t", "", t), "[2026-03-01T09:30:05Z ERROR t] \n");
  // Whatever a message carries, no NUL byte or terminal sequence reaches the file.
  EXPECT_EQ(
      format_log_record(log::Level::Info, "t", std::string_view("id\0x\r\x1b[2J\x7f\tz", 12), t),
      "[2026-03-01T09:30:05Z INFO  t] id\\u{0}x\\u{d}\\u{1b}[2J\\u{7f}\tz\n");
}

TEST(LogFilterTest, DirectivesDecideByLongestTargetPrefix) {
  struct Case {
    const char* spec;
    log::Level level;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"info", log::Level::Info, "tolvera_translate_lib::x", true},
      {"info", log::Level::Debug, "tolvera_translate_lib::x", false},
      {"warn", log::Level::Info, "tolvera_translate_lib::logfile", false},
      {"warn", log::Level::Error, "tolvera_translate_lib::logfile", true},
      {"warn,tolvera_translate_lib::engine=trace", log::Level::Trace,
       "tolvera_translate_lib::engine", true},
      {"warn,tolvera_translate_lib::engine=trace", log::Level::Info, "tolvera_translate_lib::tray",
       false},
      {"tolvera_translate_lib::engine", log::Level::Trace, "tolvera_translate_lib::engine::x",
       true},
      {"tolvera_translate_lib::engine", log::Level::Error, "tolvera_translate_lib::tray", false},
      {"debug,tolvera_translate_lib=off", log::Level::Error, "tolvera_translate_lib::x", false},
      {"", log::Level::Info, "any", true},
      {"OFF", log::Level::Error, "any", false},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.spec);
    EXPECT_EQ(f.allows(c.level, c.target, "m"), c.allowed) << c.spec << " " << c.target;
  }
}

TEST(LogFilterTest, MaxLevelIsTheMostVerboseDirectiveAndBadOnesWarn) {
  std::vector<std::string> warnings;
  auto f = LogFilter::parse("warn,x=debug,y=loud,z=info=warn", &warnings);
  EXPECT_EQ(f.max_level(), log::Level::Debug);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("y=loud"), std::string::npos);
  EXPECT_EQ(LogFilter::parse("off").max_level(), log::Level::Off);
}

TEST(LogFilterTest, PatternFiltersMessages) {
  auto f = LogFilter::parse("info/vq7 (");
  EXPECT_TRUE(f.allows(log::Level::Info, "t", "thread vq7 (up)"));
  EXPECT_FALSE(f.allows(log::Level::Info, "t", "thread vq8 (up)"));
  EXPECT_FALSE(f.allows(log::Level::Debug, "t", "thread vq7 (up)"));

  // Long messages are matched in linear time and without deep recursion.
  std::string long_message(200000, 'a');
  EXPECT_FALSE(f.allows(log::Level::Info, "t", long_message));
  long_message += "vq7 (";
  EXPECT_TRUE(f.allows(log::Level::Info, "t", long_message));
}

TEST(LogRotation, AtStartOnlyAFileOverTheLimitMoves) {
  test::TempDir dir;
  const fs::path log = dir.path() / "tolvera.log";
  const fs::path old = dir.path() / "tolvera.1.log";

  write_file_of_size(log, kLogSizeLimit);
  write_file_of_size(old, 10, 'o');
  rotate_log_file(dir.path(), kLogSizeLimit);
  EXPECT_EQ(fs::file_size(log), kLogSizeLimit);
  EXPECT_EQ(fs::file_size(old), 10u);

  write_file_of_size(log, kLogSizeLimit + 1);
  rotate_log_file(dir.path(), kLogSizeLimit);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), kLogSizeLimit + 1);

  rotate_log_file(dir.path(), kLogSizeLimit);  // nothing to rotate
  EXPECT_EQ(fs::file_size(old), kLogSizeLimit + 1);
}

TEST(LogSinkTest, TheRecordAfterTheLimitStartsAFreshFile) {
  test::TempDir dir;
  platform::fake::ManualClock clock;
  write_file_of_size(dir.path() / "tolvera.log", 80);
  auto sink = LogSink::open(dir.path(), 100, clock);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->written(), 80u);

  const std::string rec(15, 'r');
  EXPECT_EQ(sink->write(rec), rec.size());  // 95: under the limit
  sink->write(rec);                         // 110: passes it, still in this file
  EXPECT_EQ(fs::file_size(dir.path() / "tolvera.log"), 110u);
  sink->write("next\n");  // the next record rotates first
  EXPECT_EQ(test::read_text(dir.path() / "tolvera.log"), "next\n");
  EXPECT_EQ(fs::file_size(dir.path() / "tolvera.1.log"), 110u);
  EXPECT_EQ(sink->written(), 5u);

  std::string_view pieces[] = {"", "first\n", "second\n"};
  EXPECT_EQ(sink->write_vectored(pieces), 6u);
  EXPECT_EQ(test::read_text(dir.path() / "tolvera.log"), "next\nfirst\n");
}

TEST(LogSinkTest, AFileThatFailedToReopenIsTriedAgainLater) {
  test::TempDir dir;
  platform::fake::ManualClock clock;
  const fs::path log = dir.path() / "tolvera.log";
  auto sink = LogSink::open(dir.path(), 10, clock);
  ASSERT_TRUE(sink);
  sink->write("0123456789AB\n");  // past the limit

  // The file's place is taken by a folder: rotation and reopening both fail.
  fs::remove(log);
  fs::create_directory(log);
  sink->write("lost\n");
  EXPECT_FALSE(sink->has_file());

  clock.advance(kLogReopenRetry - std::chrono::seconds(1));
  sink->write("still lost\n");
  EXPECT_FALSE(sink->has_file());

  fs::remove(log);
  clock.advance(std::chrono::seconds(1));
  sink->write("back\n");
  EXPECT_TRUE(sink->has_file());
  EXPECT_EQ(test::read_text(log), "back\n");
}

// Two processes appending at once: every record arrives whole, on its own line.
TEST(LogSinkTest, RecordsOfTwoProcessesNeverMix) {
  test::TempDir dir;
  constexpr int kRecords = 1500;
  auto writer = [&](char mark) {
    return test::start_in_child([&dir, mark] {
      platform::fake::ManualClock clock;
      auto sink = LogSink::open(dir.path(), kLogSizeLimit * 100, clock);
      if (!sink) ::_exit(2);
      for (int i = 0; i < kRecords; ++i) {
        // Lengths past a pipe's atomic size, so a split write would show.
        sink->write(fmt::format("{} {} {}\n", mark, i, std::string(100 + (i * 37) % 9000, mark)));
      }
    });
  };
  int a = writer('a');
  int b = writer('b');
  for (int pid : {a, b}) {
    auto r = test::wait_child(pid);
    EXPECT_TRUE(r.exited && r.exit_code == 0);
  }
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  std::stringstream text(test::read_text(dir.path() / "tolvera.log"));
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    char mark = 0;
    int i = -1;
    std::string body;
    fields >> mark >> i >> body;
    ASSERT_TRUE(next.contains(mark)) << line.substr(0, 40);
    ASSERT_EQ(i, next[mark]) << line.substr(0, 40);
    ASSERT_EQ(body, std::string(100 + (i * 37) % 9000, mark));
    ++next[mark];
  }
  EXPECT_EQ(next['a'], kRecords);
  EXPECT_EQ(next['b'], kRecords);
}

// Another process (a second start, a command-line mode) rotating the shared file: this
// process's records go on in "tolvera.log", and the file's own size decides rotation.
TEST(LogSinkTest, AnotherProcessRotatingTheFileIsFollowed) {
  test::TempDir dir;
  platform::fake::ManualClock clock;
  const fs::path log = dir.path() / "tolvera.log";
  auto sink = LogSink::open(dir.path(), 1000, clock);
  ASSERT_TRUE(sink);
  sink->write("mine 1\n");

  auto other = test::run_in_child([&] {
    platform::fake::ManualClock own_clock;
    auto own = LogSink::open(dir.path(), 1000, own_clock);
    own->write(std::string(1200, 'o') + "\n");
    own->write("other start\n");  // past the limit: the other process rotates first
  });
  ASSERT_TRUE(other.exited);
  sink->write("mine 2\n");
  EXPECT_EQ(test::read_text(log), "other start\nmine 2\n");
  EXPECT_EQ(test::read_text(dir.path() / "tolvera.1.log"),
            "mine 1\n" + std::string(1200, 'o') + "\n");

  // Bytes another process wrote count toward the limit here too.
  auto more = test::run_in_child([&] {
    platform::fake::ManualClock own_clock;
    auto own = LogSink::open(dir.path(), 1000, own_clock);
    own->write(std::string(1000, 'm') + "\n");
  });
  ASSERT_TRUE(more.exited);
  sink->write("mine 3\n");
  EXPECT_EQ(test::read_text(log), "mine 3\n");
  EXPECT_EQ(test::read_text(dir.path() / "tolvera.1.log"),
            "other start\nmine 2\n" + std::string(1000, 'm') + "\n");
}

// ---- Set-up and fatal errors, each in a child process ----

struct LoggingChild {
  test::TempDir dir;
  platform::fake::FakeEnvironment env;
  LoggingChild() { env.set_data_dir(dir.path() / "data" / "com.tolvera.desktop"); }
  fs::path log_dir() const { return dir.path() / "data" / "com.tolvera.desktop" / "logs"; }
  fs::path log() const { return log_dir() / "tolvera.log"; }

  // Runs `body` after the set-up with the filter `filter` (none: unset).
  test::ChildResult run(const char* filter, const std::function<void()>& body) {
    if (filter) env.set("TOLVERA_LOG", filter);
    return test::run_in_child([&] {
      setup_logging(env);
      body();
    });
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

TEST(LogSetup, FirstLineNamesProductPidPlatformAndFile) {
  LoggingChild child;
  auto r = child.run(nullptr, [] { log::debug("tolvera_translate_lib::x", "hidden"); });
  ASSERT_TRUE(r.exited);
  auto lines = lines_of(test::read_text(child.log()));
  ASSERT_EQ(lines.size(), 1u);
  std::regex first(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  tolvera_translate_lib::logfile\] )"
                   R"(Tolvera Translate 0\.3\.35 start pid=\d+ os=linux log=(.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, first)) << lines[0];
  EXPECT_EQ(m[1].str(), child.log().string());
  // The same record went to standard error.
  EXPECT_NE(r.err.find(lines[0]), std::string::npos);
}

TEST(LogSetup, WithoutAUsableFolderLogsToStandardErrorOnly) {
  test::TempDir dir;
  write_file_of_size(dir.path() / "blocker", 1);  // a file where the folder would go
  platform::fake::FakeEnvironment env;
  env.set_data_dir(dir.path() / "blocker" / "com.tolvera.desktop");
  auto r = test::run_in_child([&] {
    auto setup = setup_logging(env);
    if (setup.file) ::_exit(3);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("start pid="), std::string::npos);
  EXPECT_NE(r.err.find(" os=linux log=stderr\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LogSetup, StandardErrorWithoutReaderDoesNotEndTheProcess) {
  LoggingChild child;
  auto r = child.run(nullptr, [] {
    int dead[2];
    if (::pipe(dead) != 0) ::_exit(4);
    ::close(dead[0]);
    ::dup2(dead[1], STDERR_FILENO);
    log::info("tolvera_translate_lib::x", "still written to the file");
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(test::read_text(child.log()).find("still written to the file"), std::string::npos);
}

TEST(LogSetup, WithoutStandardStreamsEachRecordReachesTheFileOnce) {
  LoggingChild child;
  auto r = test::run_in_child([&] {
    // A process started with its standard streams closed: the log file must not take the
    // place of standard error (or output) and receive every record twice.
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    setup_logging(child.env);
    log::info("tolvera_translate_lib::x", "once");
    if (::write(STDOUT_FILENO, "out\n", 4) != 4) ::_exit(5);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  auto lines = lines_of(test::read_text(child.log()));
  ASSERT_EQ(lines.size(), 2u) << test::read_text(child.log());
  EXPECT_NE(lines[0].find("start pid="), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("] once"));
}

TEST(LogSetup, LargeLogIsRotatedAtStart) {
  LoggingChild child;
  fs::create_directories(child.log_dir());
  write_file_of_size(child.log(), kLogSizeLimit + 1);
  auto r = child.run(nullptr, [] {});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(fs::file_size(child.log_dir() / "tolvera.1.log"), kLogSizeLimit + 1);
  EXPECT_EQ(lines_of(test::read_text(child.log())).size(), 1u);
}

TEST(FatalErrors, UncaughtExceptionOnANamedThreadIsRecordedEvenWithFilterWarn) {
  LoggingChild child;
  auto r = child.run("warn", [] {
    auto t = spawn_named_thread("vq-audio", [] { throw std::runtime_error("device vanished"); });
    if (t) t->join();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
  std::string log = test::read_text(child.log());
  EXPECT_EQ(log.find("start pid="), std::string::npos);  // no first line under "warn"
  std::regex record(
      R"(^\[[^\]]*Z ERROR tolvera_translate_lib::logfile\] PANIC on thread vq-audio: panicked at )");
  EXPECT_TRUE(std::regex_search(log, record)) << log;
  EXPECT_NE(log.find("std::runtime_error: device vanished"), std::string::npos) << log;
  // The trace follows on indented lines and reaches the throwing code.
  EXPECT_EQ(log.find("panicked at <unknown>"), std::string::npos) << log;
  EXPECT_NE(log.find("FatalErrors_UncaughtException"), std::string::npos) << log;
  EXPECT_NE(log.find("\n     0# "), std::string::npos) << log;
  // Only one record, although abort() follows the terminate handler.
  EXPECT_EQ(log.find("PANIC", log.find("PANIC") + 1), std::string::npos);
  // The default handling still reports on standard error.
  EXPECT_NE(r.err.find("terminate called after throwing"), std::string::npos);
}

TEST(FatalErrors, TwoThreadsFailingTogetherStillLeaveACompleteRecord) {
  LoggingChild child;
  auto r = child.run(nullptr, [] {
    std::atomic<int> ready{0};
    auto fail = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      throw std::runtime_error("both at once");
    };
    auto a = spawn_named_thread("vq-a", fail);
    auto b = spawn_named_thread("vq-b", fail);
    if (a) a->join();
    if (b) b->join();
  });
  EXPECT_TRUE(r.signaled);
  std::string log = test::read_text(child.log());
  // The thread that came second must not end the process before the first one's record is
  // written.
  EXPECT_NE(log.find("std::runtime_error: both at once"), std::string::npos) << log;
  EXPECT_NE(log.find("\n     0# "), std::string::npos) << log;
}

TEST(FatalErrors, WithLoggingOffOnlyTheDefaultReportRemains) {
  LoggingChild child;
  auto r = child.run("off", [] {
    auto t = spawn_named_thread("vq-audio", [] { throw std::runtime_error("boom"); });
    if (t) t->join();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(test::read_text(child.log()), "");
  EXPECT_EQ(r.err.find("PANIC"), std::string::npos);
  EXPECT_NE(r.err.find("boom"), std::string::npos);
}

TEST(FatalErrors, FrameworkFatalErrorNamesMainThreadAndSourceLocation) {
  LoggingChild child;
  auto r = child.run(nullptr, [] { platform::fatal_error("state not managed: X"); });
  EXPECT_TRUE(r.signaled);
  std::string log = test::read_text(child.log());
  std::regex record(
      R"(PANIC on thread main: panicked at [^\n]*logfile_test\.cpp:\d+:\d+:\n    state not managed: X)");
  EXPECT_TRUE(std::regex_search(log, record)) << log;
  EXPECT_NE(r.err.find("thread 'main' panicked at "), std::string::npos);
}

TEST(FatalErrors, BacktraceVariableZeroLeavesTheTraceOut) {
  LoggingChild child;
  child.env.set("TOLVERA_BACKTRACE", "0");
  auto r = child.run(nullptr, [] { platform::fatal_error("no trace"); });
  EXPECT_TRUE(r.signaled);
  std::string log = test::read_text(child.log());
  EXPECT_NE(log.find("no trace\n    disabled backtrace (TOLVERA_BACKTRACE=0)\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(" 0# "), std::string::npos) << log;
}

// A real invalid store; the undefined-behaviour sanitizer would otherwise end the process
// cleanly before the fault reaches the signal handler under test.
__attribute__((no_sanitize("undefined"))) void store_through_null() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(FatalErrors, FatalSignalIsRecordedWithTheThreadName) {
  LoggingChild child;
  auto r = child.run(nullptr, [] {
    auto t = spawn_named_thread("vq-dock", store_through_null);
    if (t) t->join();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  std::string log = test::read_text(child.log());
  EXPECT_NE(log.find("ERROR tolvera_translate_lib::logfile] PANIC on thread vq-dock: panicked at "
                     "fatal signal SIGSEGV\n    "),
            std::string::npos)
      << log;
}

TEST(FatalErrors, UnnamedOtherThreadIsQuestionMark) {
  LoggingChild child;
  auto r = child.run(nullptr, [] {
    std::thread t([] { platform::fatal_error("x"); });
    t.join();
  });
  EXPECT_NE(test::read_text(child.log()).find("PANIC on thread ?: "), std::string::npos);
}

}  // namespace
}  // namespace tolvera
