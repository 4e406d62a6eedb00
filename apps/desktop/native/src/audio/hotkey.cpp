#include "audio/hotkey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

using platform::Key;

size_t index_from(Key key, Key first) {
  return static_cast<size_t>(key) - static_cast<size_t>(first);
}

std::string_view fixed_name(Key key) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::array<std::string_view, 12> kFunctionKeys = {
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  static constexpr std::array<std::string_view, 10> kKeypadDigits = {
      "Kp0", "Kp1", "Kp2", "Kp3", "Kp4", "Kp5", "Kp6", "Kp7", "Kp8", "Kp9"};
  if (key >= Key::KeyA && key <= Key::KeyZ) return kLetters.substr(index_from(key, Key::KeyA), 1);
  if (key >= Key::Num0 && key <= Key::Num9) return kDigits.substr(index_from(key, Key::Num0), 1);
  if (key >= Key::F1 && key <= Key::F12) return kFunctionKeys[index_from(key, Key::F1)];
  if (key >= Key::Kp0 && key <= Key::Kp9) return kKeypadDigits[index_from(key, Key::Kp0)];
  switch (key) {
    case Key::Alt:
    case Key::AltGr:
      return "Alt";
    case Key::ControlLeft:
    case Key::ControlRight:
      return "Ctrl";
    case Key::ShiftLeft:
    case Key::ShiftRight:
      return "Shift";
    case Key::MetaLeft:
    case Key::MetaRight:
      return "Win";
    case Key::Return:
    case Key::KpReturn:
      return "Enter";
    case Key::Escape:
      return "Esc";
    case Key::Space:
      return "Space";
    case Key::Tab:
      return "Tab";
    case Key::Backspace:
      return "Backspace";
    case Key::CapsLock:
      return "CapsLock";
    case Key::Delete:
      return "Delete";
    case Key::Insert:
      return "Insert";
    case Key::Home:
      return "Home";
    case Key::End:
      return "End";
    case Key::PageUp:
      return "PageUp";
    case Key::PageDown:
      return "PageDown";
    case Key::UpArrow:
      return "Up";
    case Key::DownArrow:
      return "Down";
    case Key::LeftArrow:
      return "Left";
    case Key::RightArrow:
      return "Right";
    case Key::PrintScreen:
      return "PrintScreen";
    case Key::ScrollLock:
      return "ScrollLock";
    case Key::Pause:
      return "Pause";
    case Key::NumLock:
      return "Lock";
    case Key::BackQuote:
      return "BackQuote";
    case Key::Minus:
      return "Minus";
    case Key::Equal:
      return "Equal";
    case Key::LeftBracket:
      return "LeftBracket";
    case Key::RightBracket:
      return "RightBracket";
    case Key::SemiColon:
      return "SemiColon";
    case Key::Quote:
      return "Quote";
    case Key::BackSlash:
      return "BackSlash";
    case Key::IntlBackslash:
      return "IntlBackslash";
    case Key::Comma:
      return "Comma";
    case Key::Dot:
      return "Dot";
    case Key::Slash:
      return "Slash";
    case Key::KpMinus:
      return "KpMinus";
    case Key::KpPlus:
      return "KpPlus";
    case Key::KpMultiply:
      return "KpMultiply";
    case Key::KpDivide:
      return "KpDivide";
    case Key::KpDelete:
      return "KpDelete";
    case Key::Function:
      return "Function";
    default:
      return {};
  }
}

// Milliseconds of a non-negative number of seconds, rounded (the tail came in whole
// milliseconds; truncating would lose one to binary rounding), saturating at the top.
uint64_t seconds_to_ms(double seconds) {
  double ms = std::round(std::max(seconds, 0.0) * 1000.0);
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

}  // namespace

std::string key_name(Key key, uint32_t code) {
  std::string_view name = fixed_name(key);
  if (name.empty()) return fmt::format("Unknown({})", code);
  return std::string(name);
}

std::string ptt_no_hook_warning(std::string_view reason) {
  return fmt::format(
      "push-to-talk sem teclas: o atalho global não pôde ser instalado ({}); o microfone fica "
      "fechado até reiniciar o aplicativo",
      reason);
}

HotkeyState::HotkeyState(std::vector<std::string> combination, PttMode mode, uint32_t release_ms,
                         CaptureFlagsPtr flags, PttSender sender, const platform::Clock& clock)
    : clock_(clock),
      reference_(clock.now()),
      flags_(std::move(flags)),
      sender_(std::move(sender)),
      mode_(mode),
      tail_ms_(std::min(release_ms, kPttMaxReleaseMs)),
      tail_s_(tail_ms_ / 1000.0),
      combination_(std::move(combination)) {}

std::shared_ptr<HotkeyState> hotkey_state_for_run(const Settings& settings, CaptureFlagsPtr flags,
                                                  PttSender sender, const platform::Clock& clock) {
  std::vector<std::string> keys;
  for (const auto& key : settings.pttKeys) {
    if (auto trimmed = trim(key); !trimmed.empty()) keys.emplace_back(trimmed);
  }
  return std::make_shared<HotkeyState>(
      std::move(keys), settings.pttMode == "toggle" ? PttMode::Toggle : PttMode::Hold,
      settings.pttReleaseMs, std::move(flags), std::move(sender), clock);
}

HotkeyState::~HotkeyState() {
  flags_->pttEnabled.store(false, std::memory_order_relaxed);
  flags_->pttActive.store(false, std::memory_order_relaxed);
}

void HotkeyState::key_event(std::string_view name, bool pressed) {
  bool all = false;
  {
    MutexLock lock(key_mutex_);
    auto it = std::find(pressed_.begin(), pressed_.end(), name);
    if (pressed) {
      if (it == pressed_.end()) pressed_.emplace_back(name);
    } else if (it != pressed_.end()) {
      pressed_.erase(it);
    }
    if (combination_.empty()) return;
    all = std::all_of(combination_.begin(), combination_.end(),
                      [&](const std::string& key) TOLVERA_REQUIRES(key_mutex_) {
                        return std::find(pressed_.begin(), pressed_.end(), key) != pressed_.end();
                      });
    if (all == combination_down_) return;
    combination_down_ = all;
  }

  const double now = std::chrono::duration<double>(clock_.now() - reference_).count();
  bool cur = false;
  {
    MutexLock lock(timing_mutex_);
    const bool prev = mode_ == PttMode::Hold ? down_ : latched_;
    down_ = all;
    if (mode_ == PttMode::Toggle && all) latched_ = !latched_;
    cur = mode_ == PttMode::Hold ? down_ : latched_;
    auto set_hold_time = [&]() TOLVERA_REQUIRES(timing_mutex_) {
      uint64_t base = platform::unix_time_ms(clock_);
      uint64_t extra = seconds_to_ms(deadline_s_ - now);
      uint64_t until = extra > std::numeric_limits<uint64_t>::max() - base
                           ? std::numeric_limits<uint64_t>::max()
                           : base + extra;
      flags_->pttHoldUntilMs.store(until, std::memory_order_relaxed);
    };
    if (prev && !cur) {
      deadline_s_ = now + tail_s_;
      flags_->pttActive.store(false, std::memory_order_relaxed);
      set_hold_time();
    } else {
      flags_->pttActive.store(cur, std::memory_order_relaxed);
      if (!cur) set_hold_time();
    }
  }
  // A closed channel means the run is ending; the change has nobody left to tell.
  if (sender_.send) (void)sender_.send(PttState{cur, tail_ms_});
}

void HotkeyState::warn_once(const std::string& warning) {
  if (warned_.exchange(true)) return;
  if (sender_.warn) sender_.warn(warning);
}

PttHook::PttHook(platform::InputHook& hook, Spawn spawn) : hook_(hook), spawn_(std::move(spawn)) {}

PttHook::~PttHook() {
  hook_.stop();
  NamedThread thread;
  {
    MutexLock lock(status_mutex_);
    thread = std::move(thread_);
  }
  thread.join();
}

void PttHook::arm(std::shared_ptr<HotkeyState> state) {
  // The previous state goes first: its release switches its flags off, and a re-armed run
  // may share them with the new one.
  disarm();
  if (!state) return;
  CaptureFlags& flags = *state->flags();
  flags.pttEnabled.store(true, std::memory_order_relaxed);
  flags.pttActive.store(false, std::memory_order_relaxed);
  flags.pttHoldUntilMs.store(0, std::memory_order_relaxed);
  {
    MutexLock lock(slot_mutex_);
    slot_ = state;
  }
  start_hotkey_thread();
  if (auto failure = hook_failure()) state->warn_once(ptt_no_hook_warning(*failure));
}

void PttHook::disarm() {
  std::shared_ptr<HotkeyState> old;
  MutexLock lock(slot_mutex_);
  old = std::move(slot_);
  slot_.reset();
}

std::shared_ptr<HotkeyState> PttHook::current() const {
  MutexLock lock(slot_mutex_);
  return slot_;
}

void PttHook::start_hotkey_thread() {
  {
    MutexLock lock(status_mutex_);
    if (status_ != HookStatus::NotStarted) return;
    status_ = HookStatus::Starting;
  }
  std::function<void()> body = [this] { hotkey_thread(); };
  auto spawned = spawn_ ? spawn_(std::string(kHotkeyThreadName), std::move(body))
                        : spawn_named_thread(std::string(kHotkeyThreadName), std::move(body));
  if (!spawned) return hook_failed("the hotkey thread could not start: " + spawned.error());
  MutexLock lock(status_mutex_);
  thread_ = std::move(*spawned);
}

void PttHook::hotkey_thread() {
  auto result = hook_.run(*this);
  if (!result) return hook_failed(result.error().text);
  MutexLock lock(status_mutex_);
  status_ = HookStatus::Stopped;
  status_changed_.notify_all();
}

void PttHook::installed() {
  MutexLock lock(status_mutex_);
  if (status_ == HookStatus::Starting) status_ = HookStatus::Running;
  status_changed_.notify_all();
}

void PttHook::hook_failed(std::string text) {
  log::error(kHotkeyTarget, "keyboard hook failed: {}", text);
  std::shared_ptr<HotkeyState> taken;
  {
    // One step for both, so an arm() racing with this either finds the failure or has its
    // state taken here.
    MutexLock status_lock(status_mutex_);
    failure_ = text;
    MutexLock slot_lock(slot_mutex_);
    taken = std::move(slot_);
    slot_.reset();
  }
  if (taken) taken->warn_once(ptt_no_hook_warning(text));
  // Whoever waits for the outcome sees the slot emptied and the run warned.
  MutexLock lock(status_mutex_);
  status_ = HookStatus::Failed;
  status_changed_.notify_all();
}

void PttHook::ptt_key_event(const platform::InputEvent& event) {
  if (!platform::is_key(event)) return;
  std::shared_ptr<HotkeyState> state;
  {
    MutexLock lock(slot_mutex_);
    state = slot_;
  }
  if (!state) return;
  state->key_event(key_name(event.key, event.code),
                   event.kind == platform::InputEvent::Kind::KeyDown);
}

PttHook::HookStatus PttHook::hook_status() const {
  MutexLock lock(status_mutex_);
  return status_;
}

std::optional<std::string> PttHook::hook_failure() const {
  MutexLock lock(status_mutex_);
  return failure_;
}

PttHook::HookStatus PttHook::wait_hook_started(std::chrono::milliseconds timeout) {
  MutexLock lock(status_mutex_);
  lock.wait_for(status_changed_, timeout,
                [&]() TOLVERA_REQUIRES(status_mutex_) { return status_ != HookStatus::Starting; });
  return status_;
}

}  // namespace tolvera
