#include "engine/agent_view.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "audio/app_key.hpp"
#include "base/build_info.hpp"
#include "base/text.hpp"
#include "engine/record.hpp"
#include "engine/session/control.hpp"
#include "engine/status.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tolvera {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kViewTarget = "tolvera_translate_lib::agent_view";
constexpr std::string_view kWindowTarget = "tolvera_translate_lib::agent_view::win";

constexpr auto kTick = 200ms;
constexpr uint32_t kMaxWidth = 640;
constexpr int64_t kMinWindowArea = 30000;
constexpr size_t kMaxBase64 = 400000;
constexpr size_t kMaxCallKeyBytes = 300;
constexpr int kJpegQuality = 60;
constexpr std::array<uint32_t, 9> kIntervals = {5, 10, 20, 40, 60, 90, 120, 500, 900};

// ---- Resize ----

constexpr int kWeightBits = 14;

// For each output position: the first input position and its weights, in fixed point.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<int32_t> weights;  // `stride` per output position
  size_t stride = 0;
};

Taps triangle_taps(uint32_t in_size, uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double widen = std::max(scale, 1.0);
  const double support = widen;  // the triangle reaches one input step, widened
  Taps taps;
  taps.stride = static_cast<size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(out_size * taps.stride, 0);
  std::vector<double> w(taps.stride);
  for (uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(center - support + 0.5), 0);
    const int64_t hi = std::min<int64_t>(static_cast<int64_t>(center + support + 0.5), in_size);
    const size_t n =
        std::min<size_t>(static_cast<size_t>(std::max<int64_t>(hi - lo, 1)), taps.stride);
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
      const double x = (static_cast<double>(lo + static_cast<int64_t>(k)) - center + 0.5) / widen;
      w[k] = std::max(0.0, 1.0 - std::abs(x));
      total += w[k];
    }
    taps.first[i] = static_cast<uint32_t>(std::min<int64_t>(lo, in_size - 1));
    taps.count[i] = static_cast<uint32_t>(n);
    int32_t* out = &taps.weights[i * taps.stride];
    for (size_t k = 0; k < n; ++k) {
      const double normal = total > 0 ? w[k] / total : (k == 0 ? 1.0 : 0.0);
      out[k] = static_cast<int32_t>(std::lround(normal * (1 << kWeightBits)));
    }
  }
  return taps;
}

inline uint8_t clamp_fixed(int32_t acc) {
  const int32_t v = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Rows of `in_bpp` bytes per pixel (RGB, or BGRX read as RGB) to packed RGB of
// `target_width`; a plain conversion when the width stays.
template <int InBpp>
std::vector<uint8_t> horizontal_pass(const uint8_t* src, uint32_t width, uint32_t height,
                                     uint32_t target_width) {
  constexpr int R = InBpp == 4 ? 2 : 0;
  constexpr int B = InBpp == 4 ? 0 : 2;
  std::vector<uint8_t> out(size_t{target_width} * height * 3);
  if (target_width == width) {
    const size_t n = size_t{width} * height;
    for (size_t i = 0; i < n; ++i) {
      out[i * 3] = src[i * InBpp + R];
      out[i * 3 + 1] = src[i * InBpp + 1];
      out[i * 3 + 2] = src[i * InBpp + B];
    }
    return out;
  }
  const Taps taps = triangle_taps(width, target_width);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = src + size_t{y} * width * InBpp;
    uint8_t* dst = out.data() + size_t{y} * target_width * 3;
    for (uint32_t x = 0; x < target_width; ++x) {
      const int32_t* w = &taps.weights[x * taps.stride];
      const uint8_t* p = row + size_t{taps.first[x]} * InBpp;
      int32_t r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < taps.count[x]; ++k, p += InBpp) {
        r += w[k] * p[R];
        g += w[k] * p[1];
        b += w[k] * p[B];
      }
      dst[x * 3] = clamp_fixed(r);
      dst[x * 3 + 1] = clamp_fixed(g);
      dst[x * 3 + 2] = clamp_fixed(b);
    }
  }
  return out;
}

std::vector<uint8_t> vertical_pass(std::vector<uint8_t> src, uint32_t width, uint32_t height,
                                   uint32_t target_height) {
  if (target_height == height) return src;
  const size_t row_bytes = size_t{width} * 3;
  std::vector<uint8_t> out(row_bytes * target_height);
  std::vector<int32_t> acc(row_bytes);
  const Taps taps = triangle_taps(height, target_height);
  for (uint32_t y = 0; y < target_height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* w = &taps.weights[y * taps.stride];
    for (uint32_t k = 0; k < taps.count[y]; ++k) {
      const uint8_t* row = src.data() + (size_t{taps.first[y]} + k) * row_bytes;
      const int32_t weight = w[k];
      for (size_t i = 0; i < row_bytes; ++i) acc[i] += weight * row[i];
    }
    uint8_t* dst = out.data() + size_t{y} * row_bytes;
    for (size_t i = 0; i < row_bytes; ++i) dst[i] = clamp_fixed(acc[i]);
  }
  return out;
}

// ---- JPEG ----

std::expected<std::vector<uint8_t>, std::string> jpeg_encode(const uint8_t* rgb, uint32_t width,
                                                             uint32_t height) {
  tjhandle handle = tjInitCompress();
  if (!handle) return std::unexpected(fmt::format("jpeg: {}", tjGetErrorStr2(nullptr)));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The library's defaults give baseline coding and a JFIF header with density 1:1 and no
  // units; 4:4:4 keeps the chroma of screen text.
  const int rc = tjCompress2(handle, rgb, static_cast<int>(width), 0, static_cast<int>(height),
                             TJPF_RGB, &buffer, &size, TJSAMP_444, kJpegQuality, 0);
  std::expected<std::vector<uint8_t>, std::string> out;
  if (rc != 0) {
    out = std::unexpected(fmt::format("jpeg: {}", tjGetErrorStr2(handle)));
  } else {
    out = std::vector<uint8_t>(buffer, buffer + size);
  }
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

// ---- Capture ----

std::string capture_error_text(const platform::ScreenError& error) {
  switch (error.kind) {
    case platform::ScreenErrorKind::NoMemory:
      return "sem memória para o print";
    case platform::ScreenErrorKind::NotFound:
    case platform::ScreenErrorKind::Unavailable:
    case platform::ScreenErrorKind::Failed:
      break;
  }
  return "o print falhou";
}

// A picture whose sampled bytes are all 0 or 255 is a window that drew nothing.
bool looks_black(const std::vector<uint8_t>& bytes) {
  if (bytes.size() <= 4096) return false;
  for (size_t i = 0; i < bytes.size(); i += 97)
    if (bytes[i] != 0 && bytes[i] != 255) return false;
  return true;
}

std::expected<SnapshotImage, std::string> window_capture(platform::Screen& screen,
                                                         const WindowCandidate& window) {
  if (window.rect.width() <= 0 || window.rect.height() <= 0)
    return std::unexpected("janela sem tamanho");
  auto pixels = screen.capture_window(window.window);
  if (!pixels) return std::unexpected(capture_error_text(pixels.error()));
  if (looks_black(pixels->bgrx)) return std::unexpected("janela em preto");
  return encode_snapshot(*pixels, SnapshotSource::Window);
}

std::expected<SnapshotImage, std::string> monitor_capture(
    platform::Screen& screen,
    const std::expected<platform::ScreenMonitor, platform::ScreenError>& monitor) {
  if (!monitor) return std::unexpected("monitor não encontrado");
  if (monitor->rect.width() <= 0 || monitor->rect.height() <= 0)
    return std::unexpected("janela sem tamanho");
  auto pixels = screen.capture_monitor(*monitor);
  if (!pixels) {
    if (pixels.error().kind == platform::ScreenErrorKind::NotFound)
      return std::unexpected("monitor não encontrado");
    return std::unexpected(capture_error_text(pixels.error()));
  }
  return encode_snapshot(*pixels, SnapshotSource::Monitor);
}

// ---- Thread ----

std::optional<SessionControlSender> room_queue(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  if (!record.run || !record.run->roomControl) return std::nullopt;
  return *record.run->roomControl;
}

std::string_view source_name(SnapshotSource source) {
  return source == SnapshotSource::Window ? "Window" : "Monitor";
}

}  // namespace

SnapshotSize snapshot_size(uint32_t width, uint32_t height) {
  SnapshotSize size{width, height};
  if (width > kMaxWidth) {
    const uint64_t h = (uint64_t{height} * kMaxWidth + width / 2) / width;
    size = {kMaxWidth, static_cast<uint32_t>(h) & ~1u};
  }
  if (size.width < 3) size.width = 2;
  if (size.height < 3) size.height = 2;
  return size;
}

std::vector<uint8_t> resize_rgb_triangle(const uint8_t* rgb, uint32_t width, uint32_t height,
                                         uint32_t target_width, uint32_t target_height) {
  return vertical_pass(horizontal_pass<3>(rgb, width, height, target_width), target_width, height,
                       target_height);
}

std::expected<SnapshotImage, std::string> encode_snapshot(const platform::Pixels& pixels,
                                                          SnapshotSource source) {
  if (pixels.width == 0 || pixels.height == 0 ||
      pixels.bgrx.size() < size_t{pixels.width} * pixels.height * 4)
    return std::unexpected("buffer curto");
  const SnapshotSize target = snapshot_size(pixels.width, pixels.height);
  std::vector<uint8_t> rgb;
  if (target == SnapshotSize{pixels.width, pixels.height}) {
    rgb = horizontal_pass<4>(pixels.bgrx.data(), pixels.width, pixels.height, pixels.width);
  } else {
    // The conversion to RGB rides along with the horizontal pass.
    rgb = vertical_pass(
        horizontal_pass<4>(pixels.bgrx.data(), pixels.width, pixels.height, target.width),
        target.width, pixels.height, target.height);
  }
  auto jpeg = jpeg_encode(rgb.data(), target.width, target.height);
  if (!jpeg) return std::unexpected(jpeg.error());
  std::string text = platform::base64_encode(jpeg->data(), jpeg->size());
  if (text.size() > kMaxBase64)
    return std::unexpected(fmt::format("print grande demais ({} KB)", jpeg->size() / 1024));
  return SnapshotImage{std::move(text), target.width, target.height, source};
}

nlohmann::json agent_snapshot(const std::string& jpeg_base64) {
  return nlohmann::json{
      {"camera_on", false},
      {"prints", nlohmann::json::array({{{"jpeg", jpeg_base64}, {"kind", "screen"}}})},
      {"screen_on", true},
      {"type", "snapshot"},
  };
}

std::optional<size_t> choose_window(const std::vector<WindowCandidate>& candidates) {
  std::optional<size_t> best;
  int64_t best_area = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const WindowCandidate& c = candidates[i];
    if (!c.visible || !c.titled || c.iconic) continue;
    const int64_t area =
        std::max<int64_t>(c.rect.width(), 0) * std::max<int64_t>(c.rect.height(), 0);
    if (area < kMinWindowArea) continue;
    if (!best || area >= best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

std::expected<SnapshotImage, std::string> agent_view_capture(platform::Screen& screen,
                                                             const std::string& call_key) {
  std::vector<WindowCandidate> candidates;
  if (!call_key.empty()) {
    auto windows = screen.top_level_windows();
    std::map<uint32_t, bool> matches;  // per process, once per enumeration
    if (windows) {
      for (const platform::TopLevelWindow& w : *windows) {
        if (w.pid == 0) continue;
        auto [it, fresh] = matches.try_emplace(w.pid, false);
        if (fresh) it->second = app_key_matches(call_key, screen.process_image_path(w.pid));
        if (!it->second) continue;
        candidates.push_back({w.rect, w.id, w.visible && !w.cloaked, w.iconic, w.title_length > 0});
      }
    }
  }
  if (auto chosen = choose_window(candidates)) {
    const WindowCandidate& window = candidates[*chosen];
    auto picture = window_capture(screen, window);
    if (picture) return picture;
    log::debug(kWindowTarget, "[agent-view] janela: {}; vai do monitor", picture.error());
    return monitor_capture(screen, screen.monitor_nearest(window.window));
  }
  for (const WindowCandidate& c : candidates) {
    if (c.titled) return monitor_capture(screen, screen.monitor_nearest(c.window));
  }
  return monitor_capture(screen, screen.primary_monitor());
}

std::expected<void, AgentViewError> set_agent_view(const std::shared_ptr<EngineRecord>& record,
                                                   const std::shared_ptr<platform::Screen>& screen,
                                                   const SetAgentViewArgs& args) {
  AgentViewState& view = *record->agentView;
  if (args.enabled && !room_queue(*record))
    return std::unexpected(AgentViewError{AgentViewErrorKind::NotInSala, "not_in_sala"});
  if (std::find(kIntervals.begin(), kIntervals.end(), args.everyS) == kIntervals.end())
    return std::unexpected(AgentViewError{AgentViewErrorKind::InvalidInterval, "invalid_interval"});
  if (args.callKey && !is_blank(*args.callKey) && args.callKey->size() <= kMaxCallKeyBytes) {
    MutexLock lock(view.callKeyMutex);
    view.callKey = *args.callKey;
  }
  view.everyS.store(args.everyS);
  const bool was_on = view.enabled.exchange(args.enabled);
  if (args.enabled && !was_on) {
    {
      MutexLock lock(view.sourceMutex);
      view.sent = 0;
      view.failed = 0;
      view.source = 2;
    }
    {
      MutexLock lock(view.lastSentMutex);
      view.lastSent.reset();
    }
    view.snapshotRequested.store(true);
    const uint64_t generation = view.generation.fetch_add(1) + 1;
    auto thread = spawn_named_thread("vq-agent-view", [record, screen, generation] {
      agent_view_thread(record, screen, generation);
    });
    if (!thread) {
      view.enabled.store(false);
      return std::unexpected(
          AgentViewError{AgentViewErrorKind::Thread, fmt::format("thread: {}", thread.error())});
    }
    thread->detach();
    log::info(kEngineTarget, "[agent-view] ligado: a cada {} s", args.everyS);
  }
  if (!args.enabled) log::info(kEngineTarget, "[agent-view] desligado");
  publish_engine_state(*record);
  return {};
}

void agent_view_thread(const std::shared_ptr<EngineRecord>& record,
                       const std::shared_ptr<platform::Screen>& screen, uint64_t generation) {
  AgentViewState& view = *record->agentView;
  platform::Clock& clock = *record->env.clock;
  const auto current = [&] { return view.generation.load() == generation; };

  // A thread of an earlier generation may still hold the capture for up to one tick after
  // a quick off and on; waiting for it, instead of giving up, keeps the new generation
  // served. Whoever is not current any more gives way.
  for (;;) {
    bool idle = false;
    if (view.running.compare_exchange_strong(idle, true)) break;
    if (!view.enabled.load() || !current()) return;
    clock.sleep_for(kTick);
  }

  auto next = clock.now();
  for (;;) {
    clock.sleep_for(kTick);
    if (!view.enabled.load()) break;
    if (!room_queue(*record) || !current()) break;
    const bool requested = view.snapshotRequested.exchange(false);
    if (!requested && clock.now() < next) continue;
    const uint32_t every = view.everyS.load();
    next = clock.now() + std::chrono::seconds(every);

    std::string key;
    {
      MutexLock lock(view.callKeyMutex);
      key = view.callKey;
    }
    auto picture = agent_view_capture(*screen, key);
    if (!picture) {
      uint32_t failed = 0;
      {
        MutexLock lock(view.sourceMutex);
        failed = ++view.failed;
      }
      if (failed < 4 || failed % 20 == 0)
        log::warn(kViewTarget, "[agent-view] sem print ({}): {}", failed, picture.error());
    } else {
      auto queue = room_queue(*record);
      // A newer generation has reset the counters; this picture is not its own.
      if (!queue || !current()) break;
      const size_t kb = picture->base64.size() * 3 / 4096;
      auto message = std::make_shared<const nlohmann::json>(agent_snapshot(picture->base64));
      if (!session_send_control(*queue, SessionControl{SessionControl::Json{std::move(message)}}))
        break;
      {
        MutexLock lock(view.lastSentMutex);
        view.lastSent = clock.now();
      }
      uint32_t sent = 0;
      {
        MutexLock lock(view.sourceMutex);
        view.source = static_cast<uint8_t>(picture->source);
        view.failed = 0;
        sent = ++view.sent;
      }
      if (sent == 1 || sent % 10 == 0) {
        log::info(kViewTarget, "[agent-view] print #{} {}x{} de {} ({} KB), a cada {} s", sent,
                  picture->width, picture->height, source_name(picture->source), kb, every);
      }
    }
    publish_engine_state(*record);
  }
  view.running.store(false);
  publish_engine_state(*record);
}

}  // namespace tolvera
