// The push-to-talk hook callback, which the desktop's input waits for. Mouse buttons (the
// bulk, about 1000 a second while the user clicks and scrolls) must leave before any lock;
// key changes take the slot, key and timing locks and one send. `load_at_1000_per_s` is the
// share of one core that 1000 such events a second cost; `allocs_per_event` counts heap
// allocations inside the timed calls.
#include <benchmark/benchmark.h>

#include "alloc_counter/alloc_counter.hpp"
#include "audio/hotkey.hpp"
#include "platform_fake/fake_input_hook.hpp"
#include "platform_fake/manual_clock.hpp"

namespace {

using namespace tolvera;
using platform::InputEvent;
using platform::Key;

struct Rig {
  Rig() {
    PttSender sender;
    sender.send = [this](const PttState&) {
      ++sent;
      return true;
    };
    ptt.arm(std::make_shared<HotkeyState>(std::vector<std::string>{"Ctrl", "Space"}, PttMode::Hold,
                                          400, capture_flags_new(false, false, 0), sender, clock));
  }
  platform::fake::ManualClock clock;
  platform::fake::FakeInputHook hook;
  PttHook ptt{hook};
  int64_t sent = 0;
};

void report(benchmark::State& state, int64_t events) {
  state.SetItemsProcessed(events);
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(test::allocation_count()) / static_cast<double>(events));
  // Seconds per event x 1000 events = share of one second.
  state.counters["load_at_1000_per_s"] =
      benchmark::Counter(static_cast<double>(events) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MouseButtons(benchmark::State& state) {
  Rig rig;
  const InputEvent events[] = {{InputEvent::Kind::ButtonDown, Key::Unknown, 1},
                               {InputEvent::Kind::ButtonUp, Key::Unknown, 1}};
  test::reset_allocation_count();
  int64_t n = 0;
  for (auto _ : state) {
    test::CountAllocations counting;
    rig.ptt.ptt_key_event(events[n & 1]);
    ++n;
  }
  report(state, n);
}
BENCHMARK(BM_MouseButtons);

// Space pressed and released with Ctrl held: every event completes or breaks the combination.
void BM_KeyChanges(benchmark::State& state) {
  Rig rig;
  rig.ptt.ptt_key_event({InputEvent::Kind::KeyDown, Key::ControlLeft, 37});
  const InputEvent events[] = {{InputEvent::Kind::KeyDown, Key::Space, 65},
                               {InputEvent::Kind::KeyUp, Key::Space, 65}};
  test::reset_allocation_count();
  int64_t n = 0;
  for (auto _ : state) {
    test::CountAllocations counting;
    rig.ptt.ptt_key_event(events[n & 1]);
    ++n;
  }
  report(state, n);
  if (rig.sent != n) state.SkipWithError("a change was not sent");
}
BENCHMARK(BM_KeyChanges);

}  // namespace
