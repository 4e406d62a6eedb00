#include "shell/camera_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/vcam/capture.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr auto kPeriod = std::chrono::milliseconds(33);

// An unsigned decimal, an optional "+" first; none for anything else or an overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The argument after the first `name`, when one follows.
std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::string_view name) {
  auto at = std::find(args.begin(), args.end(), name);
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string save_frame(const std::string& path, const VcamFrame& frame) {
  const std::vector<uint8_t> bytes = camera_test_bitmap(frame);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::strerror(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::string error = written ? "" : std::strerror(errno);
  if (std::fclose(file) != 0 && written) error = std::strerror(errno);
  return error;
}

// The ring, zero-filled and 8-byte aligned as the shared one is mapped.
struct HeapRing {
  std::unique_ptr<uint64_t[]> words{new uint64_t[ring::kMappingSize / 8]()};
  uint8_t* base() { return reinterpret_cast<uint8_t*>(words.get()); }
};

// The reader on its thread; its result once the stop flag ended it.
struct ReaderThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::expected<CameraTestCounts, RingError>> result =
      std::make_shared<std::expected<CameraTestCounts, RingError>>();
  NamedThread thread;

  ReaderThread() = default;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  // Never lets the ring go while the reader can still touch it.
  ~ReaderThread() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }

  CameraTestCounts finish() {
    stop->store(true);
    thread.join();
    if (!*result) return {0, 0, 1};
    return **result;
  }
};

struct Producer {
  CameraTestEnv& env;
  RingView ring;
  std::optional<WebcamCapture>& webcam;
  uint64_t written = 0;
  uint64_t webcam_frames = 0;
  VcamFrame last;
  VcamFrame picture;  // the webcam's, as it came
  VcamFrame scratch;

  // Writes frames for `seconds`; the write's error when one fails.
  std::expected<void, std::string> run(uint64_t seconds, platform::Clock::TimePoint start) {
    platform::Clock& clock = *env.clock;
    auto deadline = start;
    for (uint64_t n = 0;; ++n) {
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
      if (static_cast<uint64_t>(whole.count()) >= seconds) return {};
      if (webcam) {
        if (webcam_take_latest_frame(*webcam, picture)) {
          frame_scale_cover_into(picture, kWidth, kHeight, last);
          ++webcam_frames;
        }
      } else {
        draw_camera_test_pattern(last, n);
      }
      auto t0 = clock.now();
      if (auto w = ring_write_frame(ring, last, true, clock, scratch); !w)
        return std::unexpected(w.error());
      if (n % 30 == 0) {
        std::chrono::duration<double, std::milli> took = clock.now() - t0;
        env.print(fmt::format("frame {}: compose+NV12+ring {:.1f} ms\n", n, took.count()));
      }
      written = n + 1;
      deadline += kPeriod;
      // Late frames follow at once until the schedule is met again; none is dropped.
      if (auto now = clock.now(); deadline > now) clock.sleep_for(deadline - now);
    }
  }
};

}  // namespace

CameraTestOptions camera_test_options(const std::vector<std::string>& args) {
  CameraTestOptions options;
  if (auto text = value_after(args, "--camera-test")) {
    if (auto seconds = parse_u64(*text)) options.seconds = std::clamp<uint64_t>(*seconds, 1, 120);
  }
  options.webcam_id = value_after(args, "--webcam-id");
  options.use_webcam = options.webcam_id.has_value() ||
                       std::find(args.begin(), args.end(), "--webcam") != args.end();
  return options;
}

VcamFrame camera_test_pattern(uint64_t n) {
  VcamFrame frame;
  draw_camera_test_pattern(frame, n);
  return frame;
}

void draw_camera_test_pattern(VcamFrame& frame, uint64_t n) {
  static constexpr uint32_t kBars[7] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000,
                                        0xC000C0, 0xC00000, 0x0000C0};
  // Drawn over the last frame's memory, one row of bars copied down: a frame is made 30
  // times a second, and a fresh zeroed frame drawn pixel by pixel took an instrumented build
  // on a quarter of a core twice the period.
  frame.width = kWidth;
  frame.height = kHeight;
  frame.bytes.resize(size_t{4} * kWidth * kHeight);
  for (uint32_t x = 0; x < kWidth; ++x) canvas_put_pixel(frame, x, 0, kBars[7 * x / kWidth]);
  const size_t row = 4 * size_t{kWidth};
  for (uint32_t y = 1; y < kHeight; ++y)
    std::memcpy(frame.bytes.data() + y * row, frame.bytes.data(), row);
  const auto x0 = static_cast<int32_t>((8 * n) % kWidth);
  canvas_fill_white_rect(frame, x0, 0, x0 + 8, static_cast<int32_t>(kHeight));
  canvas_draw_camera_badge(frame, 1190, 90, 120, 0x0B0B0F);
}

std::expected<CameraTestCounts, RingError> camera_test_reader(const std::atomic<bool>& stop,
                                                              RingView ring,
                                                              platform::Clock& clock) {
  uint32_t magic = 0;
  std::memcpy(&magic, "QCAM", 4);
  if (std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.base + ring::kMagic))
          .load(std::memory_order_acquire) != magic)
    return std::unexpected(RingError{RingErrorKind::BadMagic});
  if (uint32_t version = ring.u32(ring::kVersionAt); version != ring::kVersion)
    return std::unexpected(RingError{RingErrorKind::BadVersion, version});
  std::vector<uint8_t> buffer;
  int64_t last_seq = -1;
  CameraTestCounts counts;
  while (!stop.load()) {
    ring.set_u32(ring::kRequestWidth, kWidth);
    ring.set_u32(ring::kRequestHeight, kHeight);
    ring.set_u32(ring::kRequestFourcc, ring::kFourccNv12);
    ring.set_u32(ring::kRequestRate, 3000);
    std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(ring.base + ring::kConsumerHeartbeat))
        .store(unix_time_100ns(clock), std::memory_order_release);
    std::optional<int64_t> copied;
    uint32_t width = 0, height = 0, fourcc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::atomic_thread_fence(std::memory_order_acquire);
      const int64_t latest = ring.i64(ring::kLatest);
      if (latest < 0) break;
      RingView slot{ring.slot(static_cast<uint32_t>(latest % ring::kSlotCount))};
      if (slot.i64(ring::kSlotCommit) != latest) continue;
      width = slot.u32(ring::kSlotWidth);
      height = slot.u32(ring::kSlotHeight);
      fourcc = slot.u32(ring::kSlotFourcc);
      const uint32_t m = std::min(slot.u32(ring::kSlotDataBytes), ring::kSlotCapacity);
      buffer.resize(m);
      std::memcpy(buffer.data(), slot.base + ring::kSlotData, m);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (slot.i64(ring::kSlotBegin) != latest) continue;
      copied = latest;
      break;
    }
    if (copied) {
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ring.base + ring::kDeliveredFrames))
          .fetch_add(1);
      if (*copied != last_seq) {
        if (last_seq >= 0 && *copied > last_seq + 1)
          counts.skipped += static_cast<uint64_t>(*copied - last_seq - 1);
        // As the camera source computes it: 32-bit, the product wrapped before the division.
        const uint32_t expected =
            fourcc == ring::kFourccNv12 ? (width * height * 3u) / 2u : width * height * 4u;
        if (buffer.size() != expected) ++counts.bad_sizes;
        ++counts.read;
      }
    }
    clock.sleep_for(kPeriod);
    if (copied) last_seq = *copied;
  }
  return counts;
}

std::vector<uint8_t> camera_test_bitmap(const VcamFrame& frame) {
  const auto size = static_cast<uint32_t>(frame.bytes.size());
  const uint32_t rows = size / 4 / std::max<uint32_t>(frame.width, 1);
  std::vector<uint8_t> out(54 + size, 0);
  out[0] = 'B';
  out[1] = 'M';
  put_u32(out, 2, size + 54);
  put_u32(out, 10, 54);
  put_u32(out, 14, 40);
  put_u32(out, 18, frame.width);
  put_u32(out, 22, static_cast<uint32_t>(-static_cast<int32_t>(rows)));
  put_u16(out, 26, 1);
  put_u16(out, 28, 32);
  put_u32(out, 34, size);
  put_u32(out, 38, 2835);
  put_u32(out, 42, 2835);
  std::copy(frame.bytes.begin(), frame.bytes.end(), out.begin() + 54);
  return out;
}

int camera_test(const std::vector<std::string>& args, CameraTestEnv& env) {
  const CameraTestOptions options = camera_test_options(args);
  platform::Clock& clock = *env.clock;
  HeapRing memory;
  auto ring = ring_header_init(memory.base());
  if (!ring) {
    env.print("heap ring\n");
    return 1;
  }
  ReaderThread reader;
  auto thread = spawn_named_thread(
      "vcam-test-read", [stop = reader.stop, result = reader.result, view = *ring,
                         clock = env.clock] { *result = camera_test_reader(*stop, view, *clock); });
  if (!thread) {
    env.print(fmt::format("reader: {}\n", thread.error()));
    return 1;
  }
  reader.thread = std::move(*thread);
  std::optional<WebcamCapture> webcam;
  if (options.use_webcam) {
    if (auto started = webcam_capture_start(env.cameras, options.webcam_id)) {
      webcam = std::move(*started);
    } else {
      env.print(fmt::format("webcam: {}\n", started.error()));
    }
  }
  auto stop_webcam = [&] {
    if (webcam) webcam_capture_stop(std::move(*webcam));
    webcam.reset();
  };
  const auto start = clock.now();
  Producer producer{env, *ring, webcam, 0, 0, camera_test_pattern(0), {}, {}};
  if (auto ran = producer.run(options.seconds, start); !ran) {
    env.print(fmt::format("push: {}\n", ran.error()));
    stop_webcam();
    reader.finish();
    return 1;
  }
  if (auto path = value_after(args, "--save")) {
    std::string error = save_frame(*path, producer.last);
    env.print(error.empty() ? fmt::format("saved {}\n", *path) : fmt::format("save: {}\n", error));
  }
  const uint64_t decoded = webcam ? webcam->shared->frames_decoded.load() : 0;
  const CameraTestCounts counts = reader.finish();
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
  const int64_t heartbeat = ring->i64(ring::kConsumerHeartbeat);
  const bool in_use = ring->u32(ring::kRequestWidth) != 0 && heartbeat > 0 &&
                      unix_time_100ns(clock) - heartbeat < ring::kStale100ns;
  env.print(
      fmt::format("{{\"written\":{},\"read\":{},\"skipped\":{},\"badSizes\":{},\"fps\":{:.1f},"
                  "\"webcamFrames\":{},\"webcamDecoded\":{},\"webcamFps\":{:.1f},\"inUse\":{}}}\n",
                  producer.written, counts.read, counts.skipped, counts.bad_sizes,
                  static_cast<double>(producer.written) / elapsed, producer.webcam_frames, decoded,
                  static_cast<double>(decoded) / elapsed, in_use));
  stop_webcam();
  const bool failed = counts.read == 0 || counts.bad_sizes != 0 ||
                      (options.use_webcam && producer.webcam_frames == 0);
  return failed ? 1 : 0;
}

}  // namespace tolvera
