#pragma once
// The real program ended while a translation runs and the translation server floods it with
// events, as a desktop ends it: SIGTERM, SIGINT, the tray's quit item, the X session ending.
// Every end must leave
// exit code 0 with no fatal record or sanitizer report, the session closed with 1000 after its
// goodbye, and no single-instance socket or lock file. Shared by the real-program test (a few
// ends) and the exit benchmark (many).
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <random>

#include "shell/host_rig.hpp"
#include "shell/tray_panel.hpp"

namespace tolvera::host {

// DisplayGone ends the rig's X server: the rig shows nothing after it.
enum class Ending { Terminate, Interrupt, TrayQuit, DisplayGone };

inline std::string_view ending_name(Ending how) {
  switch (how) {
    case Ending::Terminate:
      return "SIGTERM";
    case Ending::Interrupt:
      return "SIGINT";
    case Ending::TrayQuit:
      return "tray quit";
    case Ending::DisplayGone:
      return "display gone";
  }
  return "?";
}

// The line the program logs for each way out.
inline std::string_view ending_line(Ending how) {
  switch (how) {
    case Ending::Terminate:
      return "SIGTERM received: quitting";
    case Ending::Interrupt:
      return "SIGINT received: quitting";
    case Ending::TrayQuit:
      return "exit: the tray's Quit was chosen";
    case Ending::DisplayGone:
      return "the X display closed the connection: quitting";
  }
  return "?";
}

// What a process left in a text file after `from` (the file grows over the starts).
inline std::string text_after(const fs::path& file, size_t from) {
  const std::string all = read_file(file);
  return from < all.size() ? all.substr(from) : std::string();
}

// The last `lines` lines of a text.
inline std::string tail_of(std::string_view text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string_view::npos) return std::string(text);
    at = nl;
  }
  return std::string(text.substr(at == text.size() ? at : at + 1));
}

// Why the text shows a crash or a sanitizer report; empty when it shows none.
inline std::string crash_in(std::string_view text) {
  for (std::string_view mark : {"PANIC", "AddressSanitizer", "LeakSanitizer", "runtime error:",
                                "corrupted", "double free", "Segmentation fault"}) {
    const size_t at = text.find(mark);
    if (at == std::string_view::npos) continue;
    return std::string(text.substr(at > 200 ? at - 200 : 0, 1200));
  }
  return "";
}

// The peer's side of one run: answers the goodbye, floods "partial" events every few
// milliseconds until then, and keeps the close code the program sent.
class EventFlood {
 public:
  explicit EventFlood(std::shared_ptr<test::PeerConnection> conn)
      : conn_(std::move(conn)), thread_([this] { run(); }) {}
  ~EventFlood() {
    done_.store(true);
    thread_.join();
  }
  EventFlood(const EventFlood&) = delete;
  EventFlood& operator=(const EventFlood&) = delete;

  size_t sent() const { return sent_.load(); }
  bool goodbye_seen() const { return bye_seen_.load(); }
  // The close the program sent: "1000", "" without a close frame; none until the end.
  std::optional<std::string> closed(std::chrono::milliseconds limit) {
    wait_for([&] { return ended_.load(); }, limit);
    std::lock_guard lock(mutex_);
    return close_code_;
  }

 private:
  void run() {
    bool flooding = true;
    for (uint64_t seq = 1; !done_.load() && !ended_.load(); ++seq) {
      if (flooding) {
        conn_->send_text(fmt::format(
            R"({{"type":"partial","seq":{},"src":"bom dia a todos {}","dst":"good morning all {}"}})",
            seq, seq, seq));
        sent_.fetch_add(1);
      }
      auto m = conn_->next(std::chrono::milliseconds(3));
      if (!m) continue;
      if (m->kind == test::PeerMessage::Kind::Closed) {
        std::lock_guard lock(mutex_);
        close_code_ = m->data;
        ended_.store(true);
      } else if (m->kind == test::PeerMessage::Kind::Text &&
                 json::parse(m->data, nullptr, false).value("type", "") == "bye") {
        flooding = false;
        bye_seen_.store(true);
        conn_->send_text(R"({"type":"bye"})");
      }
    }
  }

  std::shared_ptr<test::PeerConnection> conn_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> bye_seen_{false};
  std::atomic<size_t> sent_{0};
  std::mutex mutex_;
  std::optional<std::string> close_code_;
  std::thread thread_;
};

// One signed-in profile whose program starts a run by itself against the peer at every start.
class ExitRig {
 public:
  // Empty once signed in and set up, else why not.
  std::string prepare() {
    if (std::string why = rig_.missing(); !why.empty()) return why;
    panel_.emplace(rig_.bus_address());
    if (!panel_->ok()) return "no tray panel on the private session bus";
    if (std::string why = rig_.launch(backend_); !why.empty()) return why;
    if (std::string why = rig_.sign_in(kEmail); !why.empty()) return why;
    if (!wait_for([&] { return rig_.vault_value(kSessionKey).has_value(); }))
      return "the session never reached the keyring";
    (void)rig_.stop_app();
    rig_.write_settings([](Settings& s) {
      s.autostart = true;
      s.token = "tok-exit-loop";
    });
    if (::testing::Test::HasFatalFailure()) return "the settings could not be written";
    rig_.set_app_env("VQ_SERVER_URL", rig_.server().url());
    rig_.set_app_env("VQ_FORCE_ENV", "1");
    return "";
  }

  HostRig& rig() { return rig_; }

  // One start, its run receiving events for `flowing`, then the end `how`; empty when the end
  // left everything as it must, else what it left.
  std::string end_run(Ending how, std::chrono::milliseconds flowing) {
    const size_t log_from = read_file(rig_.log_file()).size();
    const size_t err_from = read_file(rig_.stderr_file()).size();
    const size_t items = panel_->item_count();
    const size_t connections = rig_.server().connection_count();
    // Started as the desktop does at login, so the run begins by itself.
    rig_.start_app(backend_, {"--at-login"});
    if (rig_.app_pid() <= 0) return "the program did not start";
    auto conn = rig_.server().wait_connection(connections, kLimit);
    if (!conn || !conn->wait_hello(kLimit)) {
      (void)rig_.stop_app(SIGKILL);
      return "the start ran no translation\n" + text_after(rig_.log_file(), log_from);
    }
    EventFlood flood(conn);
    int quit_entry = -1;
    if (how == Ending::TrayQuit && !wait_for([&] {
          return panel_->item_count() > items &&
                 (quit_entry = panel_->entry({"Sair do Tolvera", "Quit Tolvera"})) >= 0;
        })) {
      (void)rig_.stop_app(SIGKILL);
      return "the tray item with its quit entry never showed";
    }
    std::this_thread::sleep_for(flowing);
    if (flood.sent() == 0) return "no event went out";
    if (how == Ending::TrayQuit) {
      if (!panel_->click(quit_entry)) {
        (void)rig_.stop_app(SIGKILL);
        return "the quit entry did not take the click";
      }
    } else if (how == Ending::DisplayGone) {
      rig_.end_display();
    } else {
      ::kill(rig_.app_pid(), how == Ending::Terminate ? SIGTERM : SIGINT);
    }
    // The orderly end is waited for as long as a start is, since an instrumented build on a
    // busy machine takes its time over it; only a program still running then is killed.
    const std::optional<test::ChildResult> own = rig_.wait_app_exit(kLimit);
    const test::ChildResult ended = own ? *own : rig_.stop_app(SIGKILL);
    const std::string err = text_after(rig_.stderr_file(), err_from);
    const std::string log = text_after(rig_.log_file(), log_from);
    std::string problems;
    if (!ended.exited || ended.exit_code != 0)
      problems += ended.signaled ? fmt::format("ended by signal {}\n", ended.signal)
                                 : fmt::format("exit code {}\n", ended.exit_code);
    if (std::string crash = crash_in(err); !crash.empty())
      problems += "standard error:\n" + crash + "\n";
    if (std::string crash = crash_in(log); !crash.empty()) problems += "log:\n" + crash + "\n";
    if (log.find(ending_line(how)) == std::string::npos)
      problems += fmt::format("the log does not say \"{}\"\n", ending_line(how));
    const std::optional<std::string> code = flood.closed(5s);
    if (code != "1000")
      problems += fmt::format("the session closed with \"{}\" ({})\n", code.value_or("?"),
                              flood.goodbye_seen() ? "after its goodbye" : "without a goodbye");
    const fs::path socket = rig_.home() / "com.tolvera.desktop.sock";
    if (fs::exists(socket)) problems += "the single-instance socket is left\n";
    if (fs::exists(socket.string() + ".lock")) problems += "the lock file is left\n";
    if (!problems.empty()) problems += "the log's end:\n" + tail_of(log, 40);
    return problems;
  }

 private:
  HostRig rig_;
  std::optional<TrayPanel> panel_;
  std::string backend_;
};

// A pause of 50-800 ms: the end lands anywhere in the run's handling of events.
inline std::chrono::milliseconds flowing_time(std::mt19937& random) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 800)(random));
}

}  // namespace tolvera::host
