#include "audio/app_volume.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "audio/app_key.hpp"
#include "base/build_info.hpp"
#include "platform/fault.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::app_volume";
constexpr std::string_view kStoreFile = "settings.json";
constexpr std::string_view kRestoreKey = "duckRestore";
constexpr float kMinChange = 1.1920929e-7f;
constexpr auto kTick = 30ms;

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// Finds a key repeated inside any object under the top-level "duckRestore": the store
// keeps only the last of two, which would hide a damaged entry.
class DuplicateFinder final : public nlohmann::json_sax<Json> {
 public:
  bool duplicate = false;

  bool null() override { return after_value(); }
  bool boolean(bool) override { return after_value(); }
  bool number_integer(number_integer_t) override { return after_value(); }
  bool number_unsigned(number_unsigned_t) override { return after_value(); }
  bool number_float(number_float_t, const string_t&) override { return after_value(); }
  bool string(string_t&) override { return after_value(); }
  bool binary(binary_t&) override { return after_value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (frames_.size() == 1) pending_ = k == kRestoreKey;
    if (f.inside && !f.keys.insert(k).second) duplicate = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    bool inside = false;
    std::set<std::string> keys;
  };
  bool open(bool object) {
    const bool inside =
        !frames_.empty() && (frames_.back().inside || (frames_.size() == 1 && pending_));
    frames_.push_back({object, inside, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return after_value();
  }
  bool after_value() {
    if (frames_.size() == 1) pending_ = false;
    return true;
  }
  std::vector<Frame> frames_;
  bool pending_ = false;
};

bool has_duplicate_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DuplicateFinder finder;
  (void)Json::sax_parse(text, &finder, Json::input_format_t::json, false);
  return finder.duplicate;
}

std::optional<DuckRestore> read_entry(const Json& v) {
  const Json* key = nullptr;
  const Json* level = nullptr;
  if (v.is_object()) {
    auto k = v.find("key");
    auto l = v.find("level");
    if (k == v.end() || l == v.end()) return std::nullopt;
    key = &*k;
    level = &*l;
  } else if (v.is_array() && v.size() == 2) {
    key = &v[0];
    level = &v[1];
  } else {
    return std::nullopt;
  }
  if (!key->is_string() || !level->is_number()) return std::nullopt;
  return DuckRestore{key->get<std::string>(), static_cast<float>(level->get<double>())};
}

struct Tracked {
  std::shared_ptr<platform::SessionVolume> volume;
  float original = 1.0f;
};

}  // namespace

float duck_ramp(float current, float target, float dtMs) {
  if (current > target) return std::max(current - dtMs / 300.0f, target);
  return std::min(current + dtMs / 600.0f, target);
}

void duck_worker_start(const DuckStatePtr& state, AppKey key, DuckSourcePtr source) {
  {
    MutexLock lock(state->targetMutex);
    state->target = std::move(key);
  }
  DuckSourcePtr replaced;
  {
    MutexLock lock(state->sourceMutex);
    replaced = std::exchange(state->source, std::move(source));
  }
  replaced.reset();  // released outside the lock: its owner may take other locks
  state->stop.store(false);
  state->generation.fetch_add(1);
  if (state->running.exchange(true)) return;
  auto thread = spawn_named_thread("vq-duck", [state] { duck_thread_main(state); });
  if (!thread) {
    state->running.store(false);
    return;
  }
  thread->detach();
}

void duck_thread_main(const DuckStatePtr& state) {
  for (;;) {
    const uint64_t generation = state->generation.load();
    try {
      duck_loop(*state);
    } catch (...) {
      // The pass gave every volume back on its way out; record the fault and end the worker
      // instead of the process.
      platform::report_fault(current_thread_name(), platform::current_exception_text());
    }
    state->ducked.store(false);
    state->factor.store(1.0f);
    state->running.store(false);
    if (state->generation.load() != generation && !state->stop.load() &&
        !state->running.exchange(true)) {
      continue;
    }
    return;
  }
}

// The sessions lowered by the ducking, with their original volumes, and the crash-restore
// record that stands for them until every volume is given back.
//
// A record that cannot be saved does not stop the ducking: it only costs the restore after a
// crash. The user hears of it once, and every refresh tries again. A session whose volume
// cannot be given back (the sound server not answering) stays tracked and keeps the record:
// tried again each second while the program runs, and given back by the next start if the
// program ends first.
namespace {

struct OwedVolumes {
  explicit OwedVolumes(DuckState& state) : st(state) {}

  DuckState& st;
  std::map<std::string, Tracked> tracked;
  bool recorded = false;
  std::optional<platform::Clock::TimePoint> retry_at;
  bool owed_logged = false;
  bool lost = false;  // a lowered session went away before it got its volume back

  bool record(const std::vector<DuckRestore>& entries) {
    auto saved = save_duck_restore(st.store, entries);
    if (saved) {
      if (st.recordFailing.exchange(false))
        log::info(kLogTarget, "[duck] volume original da videochamada gravado de novo");
    } else if (!st.recordFailing.exchange(true)) {
      log::warn(kLogTarget,
                "[duck] não foi possível gravar o volume original da videochamada ({}); se o "
                "programa fechar de repente, o volume dela não volta sozinho",
                saved.error());
    }
    return saved.has_value();
  }

  void give_back() {
    std::string error;
    std::erase_if(tracked, [&](auto& entry) {
      auto set = entry.second.volume->set_master_volume(entry.second.original);
      if (!set && error.empty()) error = set.error().text;
      return set.has_value();
    });
    if (!tracked.empty()) {
      if (auto listed = st.sessions.render_sessions()) {
        const auto before = tracked.size();
        std::erase_if(tracked, [&](const auto& entry) {
          return std::none_of(listed->begin(), listed->end(),
                              [&](const auto& s) { return s.instance_id == entry.first; });
        });
        lost = lost || tracked.size() != before;
      }
    }
    if (!tracked.empty()) {
      retry_at = st.clock.now() + 1s;
      if (!std::exchange(owed_logged, true))
        log::warn(kLogTarget,
                  "[duck] não foi possível devolver o volume da videochamada ({}); tentando de "
                  "novo a cada segundo",
                  error);
      return;
    }
    retry_at.reset();
    if (lost) {
      log::warn(kLogTarget,
                "[duck] a videochamada fechou antes de receber o volume de volta; ele será "
                "devolvido no próximo início");
    } else {
      record({});
      if (owed_logged)
        log::info(kLogTarget, "[duck] volume da videochamada devolvido depois de nova tentativa");
    }
    owed_logged = false;
    lost = false;
    recorded = false;
    st.owed.store(false);
  }
};

}  // namespace

void duck_loop(DuckState& st) {
  AppKey key;
  {
    MutexLock lock(st.targetMutex);
    key = st.target;
  }
  OwedVolumes owed(st);
  auto& tracked = owed.tracked;
  float applied = 1.0f;
  auto last_tick = st.clock.now();
  auto last_refresh = last_tick - 10s;

  // Every way out of the pass, an exception included, gives the volumes back.
  struct GiveBack {
    std::function<void()> run;
    bool armed = true;
    ~GiveBack() {
      if (armed) run();
    }
  } guard{[&] {
    if (!tracked.empty()) owed.give_back();
  }};

  for (;;) {
    st.clock.sleep_for(kTick);
    const auto now = st.clock.now();
    const float dt = std::chrono::duration<float, std::milli>(now - last_tick).count();
    last_tick = now;

    DuckSourcePtr source;
    {
      MutexLock lock(st.sourceMutex);
      source = st.source;
    }
    // Asked unlocked; a source replaced meanwhile answers this once more, as if asked first.
    DuckRequest request;
    if (source) request = (*source)();
    const bool stop = st.stop.load() || request.kind == DuckRequest::Kind::None;
    float target = 1.0f;
    if (!stop && request.kind == DuckRequest::Kind::Active && std::isfinite(request.level)) {
      target = clamp01(request.level);
    }
    const float next = duck_ramp(applied, target, dt);

    if (target < 1.0f && (tracked.empty() || now - last_refresh > 1s)) {
      {
        MutexLock lock(st.targetMutex);
        if (st.target != key && tracked.empty()) key = st.target;
      }
      for (auto& s : enumerate_audio_sessions(st.sessions)) {
        if (!s.volume || tracked.contains(s.instance_id) || !app_key_matches(key, s.image_path))
          continue;
        const float original = s.volume->master_volume().value_or(1.0f);
        if (applied < 1.0f) (void)s.volume->set_master_volume(clamp01(applied * original));
        tracked.emplace(s.instance_id, Tracked{s.volume, original});
        st.owed.store(true);
      }
      last_refresh = now;
      if ((applied >= 1.0f || !owed.recorded) && !tracked.empty()) {
        float level = 0.0f;
        for (const auto& [id, t] : tracked) level = std::max(level, t.original);
        owed.recorded = owed.record({DuckRestore{key, level}});
      }
    }

    if (std::fabs(next - applied) > kMinChange) {
      for (auto& [id, t] : tracked) (void)t.volume->set_master_volume(clamp01(t.original * next));
      applied = next;
    }
    st.ducked.store(applied < 0.999f);
    st.factor.store(tracked.empty() ? 1.0f : applied);

    if (applied >= 1.0f) {
      if (!tracked.empty() && (!owed.retry_at || now >= *owed.retry_at)) owed.give_back();
      if (stop && tracked.empty()) {
        guard.armed = false;
        return;
      }
    }
  }
}

bool duck_stop_and_wait(DuckState& state) {
  state.stop.store(true);
  for (int i = 0; i < 40 && state.running.load(); ++i) state.clock.sleep_for(25ms);
  if (state.owed.load())
    log::warn(kLogTarget,
              "[duck] o volume da videochamada ainda não foi devolvido; ele fica guardado e "
              "será devolvido no próximo início");
  return !state.running.load();
}

DuckSourcePtr one_to_one_source(std::function<DuckRequest()> target) {
  return std::make_shared<const DuckSource>([target = std::move(target)] {
    DuckRequest r = target();
    if (r.kind == DuckRequest::Kind::Active && !(r.level >= 0.01f)) r.level = 0.01f;
    return r;
  });
}

// ---- One-to-one controller ----

namespace {
constexpr auto kDetectEvery = 3s;
constexpr auto kNotFoundLogEvery = 30s;

bool whole_seconds_at_least(platform::Clock::Duration d, std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::seconds>(d) >= s;
}
}  // namespace

OneToOneController::OneToOneController(OneToOneLink link, uint64_t generation, OneToOneEnv env)
    : link_(std::move(link)),
      generation_(generation),
      env_(std::move(env)),
      lastTick_(env_.clock.now()) {}

bool OneToOneController::tick() {
  env_.clock.sleep_for(kTick);
  const auto now = env_.clock.now();
  const float dt = std::chrono::duration<float, std::milli>(now - lastTick_).count();
  lastTick_ = now;
  if (link_.generation() != generation_) return false;
  OutputGainsPtr gains = link_.gains();
  if (!gains) return false;

  const float level = link_.originalLevel();
  float target = 1.0f;
  if (link_.inAppPlayback() && link_.otherSpeaking() && !link_.recentHold() &&
      std::isfinite(level) && level < 1.0f)
    target = std::max(level, 0.0f);
  const float next = duck_ramp(inApp_, target, dt);
  if (std::fabs(next - inApp_) > kMinChange) {
    inApp_ = next;
    const float g = std::clamp(next, 0.0f, 4.0f);
    gains->left.store(g);
    gains->right.store(g);
  }

  if (lastDetect_ && !whole_seconds_at_least(now - *lastDetect_, kDetectEvery)) return true;
  lastDetect_ = now;
  CallDetection found = env_.detect();
  if (!found.app) {
    const uint32_t pid = link_.callAppPid ? link_.callAppPid->load() : 0;
    if (pid != 0 && !process_running(env_.processes, pid)) link_.callAppPid->store(0);
    if (!lastNotFoundLog_ || whole_seconds_at_least(now - *lastNotFoundLog_, kNotFoundLogEvery)) {
      lastNotFoundLog_ = now;
      std::string apps;
      for (const auto& a : found.sessionApps) apps += (apps.empty() ? "" : ", ") + a;
      log::info(kEngineTarget, "[duck] videochamada não encontrada (sessões ativas: {})",
                apps.empty() ? "nenhuma" : apps);
    }
    return true;
  }
  lastNotFoundLog_.reset();
  const CallApp& app = *found.app;
  const uint8_t where = app.onSpeaker ? 2 : 1;
  if (link_.onSpeaker && link_.onSpeaker->exchange(where) != where)
    log::info(kEngineTarget, "[duck] chamada 1->1: a videochamada toca {}",
              app.onSpeaker ? "no Tolvera Speaker" : "nos fones");
  if (link_.inAppPlayback() || !std::isfinite(level) || !(level < 1.0f)) return true;
  if (app.key == lastKey_ && env_.duck->running.load()) return true;
  if (app.key != lastKey_)
    log::info(kEngineTarget,
              "[duck] chamada 1->1: videochamada encontrada; original a {:.0f} % durante a "
              "tradução da outra pessoa",
              std::max(level, 0.0f) * 100.0f);
  env_.duck->oneToOne.store(true);
  lastKey_ = app.key;
  if (app.key.empty()) {
    env_.duck->stop.store(true);
    return true;
  }
  auto source = one_to_one_source(link_.target);
  if (env_.startWorker)
    env_.startWorker(app.key, std::move(source));
  else
    duck_worker_start(env_.duck, app.key, std::move(source));
  return true;
}

void duck_one_to_one_thread(OneToOneLink link, uint64_t generation, OneToOneEnv env) {
  OneToOneController controller(std::move(link), generation, std::move(env));
  while (controller.tick()) {
  }
}

std::expected<void, std::string> save_duck_restore(platform::StoreFolder& store,
                                                   const std::vector<DuckRestore>& entries) {
  try {
    auto kv = store.open(kStoreFile);
    if (!kv) return std::unexpected(std::string(kv.error()));
    if (entries.empty()) {
      (*kv)->remove(kRestoreKey);
    } else {
      Json list = Json::array();
      for (const auto& e : entries) list.push_back(Json{{"key", e.key}, {"level", e.level}});
      (*kv)->set(kRestoreKey, std::move(list));
    }
    return (*kv)->save();
  } catch (...) {
    return std::unexpected(std::string("the record could not be built"));
  }
}

std::optional<std::vector<DuckRestore>> load_duck_restore(platform::StoreFolder& store) {
  auto kv = store.open(kStoreFile);
  if (!kv) return std::nullopt;
  auto value = (*kv)->get(kRestoreKey);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<DuckRestore> out;
  for (const auto& v : *value) {
    auto entry = read_entry(v);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  if (has_duplicate_key((*kv)->path())) return std::nullopt;
  return out;
}

void duck_restore_thread(platform::StoreFolder& store, platform::AudioSessions& sessions) {
  auto entries = load_duck_restore(store);
  if (!entries) return;
  std::erase_if(*entries, [](const DuckRestore& e) {
    return e.key.empty() || !std::isfinite(e.level) || e.level < 0.0f || e.level > 1.0f;
  });
  if (entries->empty()) return;
  for (auto& s : enumerate_audio_sessions(sessions)) {
    auto entry = std::find_if(entries->begin(), entries->end(), [&](const DuckRestore& e) {
      return app_key_matches(e.key, s.image_path);
    });
    if (entry == entries->end() || !s.volume) continue;
    auto current = s.volume->master_volume();
    auto set =
        current ? std::expected<void, platform::SessionsError>() : std::unexpected(current.error());
    if (current && *current < entry->level - 0.01f) set = s.volume->set_master_volume(entry->level);
    if (!set) {
      log::warn(kLogTarget,
                "[duck] não foi possível devolver o volume guardado da videochamada ({}); ele "
                "fica guardado para o próximo início",
                set.error().text);
      return;
    }
  }
  if (auto removed = save_duck_restore(store, {}); !removed)
    log::warn(kLogTarget,
              "[duck] não foi possível apagar o volume guardado da videochamada ({}); ele será "
              "devolvido de novo no próximo início",
              removed.error());
  log::info(kLogTarget,
            "[duck] volume da videochamada devolvido após uma saída inesperada ({} programa(s))",
            entries->size());
}

}  // namespace tolvera
