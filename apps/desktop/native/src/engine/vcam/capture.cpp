#include "engine/vcam/capture.hpp"

#include <charconv>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam::capture::imp";

std::vector<platform::CameraFormatRequest> format_requests() {
  const std::vector<std::string> allowed = {"MJPEG", "YUYV", "NV12", "RAWRGB", "RAWBGR"};
  using Kind = platform::CameraFormatRequest::Kind;
  return {{Kind::Closest, 1280, 720, "MJPEG", 30, allowed},
          {Kind::Closest, 1280, 720, "NV12", 30, allowed},
          {Kind::Closest, 1280, 720, "YUYV", 30, allowed},
          {Kind::HighestFrameRate, 0, 0, "", 0, allowed}};
}

using Answer = std::expected<void, std::string>;

// Tries the requests in order; the last failure's text when none opens.
std::expected<std::unique_ptr<platform::CameraDevice>, std::string> open_camera(
    platform::CameraCapture& layer, const platform::CameraId& id) {
  std::string last_error = "noCamera";
  for (const auto& request : format_requests()) {
    auto device = layer.open(id, request);
    if (!device) {
      last_error = device.error();
      continue;
    }
    if (auto streaming = (*device)->open_stream(); !streaming) {
      last_error = streaming.error();
      continue;
    }
    return device;
  }
  return std::unexpected(last_error);
}

void read_frames(platform::CameraDevice& device, WebcamShared& shared, const WebcamTiming& timing) {
  uint32_t failed = 0;
  uint64_t undecodable = 0;
  VcamFrame working;
  while (!shared.stop.load()) {
    auto frame = device.read_frame();
    if (!frame) {
      if (failed == 0 || (failed + 1) % 100 == 0) {
        log::warn(kLog, "[vcam] capture frame: {}", frame.error());
      }
      if (failed + 1 > timing.failed_reads_tolerated) {
        shared.ended.store(true);
        break;
      }
      std::this_thread::sleep_for(timing.failed_read_pause);
      ++failed;
      continue;
    }
    if (!decode_webcam_frame_into(frame->pixel_format, frame->bytes, frame->width, frame->height,
                                  working)) {
      ++undecodable;
      if (undecodable == 1 || undecodable % 100 == 0) {
        log::warn(kLog, "[vcam] webcam frame not decoded ({} {}x{}, {} bytes)", frame->pixel_format,
                  frame->width, frame->height, frame->bytes.size());
      }
      continue;
    }
    // An untaken older picture gives its buffer back at once; otherwise the producer's spare.
    bool placed = shared.latest.with([&](std::optional<VcamFrame>& slot) {
      if (slot) {
        std::swap(*slot, working);
        return false;
      }
      slot = std::move(working);
      return true;
    });
    if (placed) {
      working = shared.spare.with([](VcamFrame& spare) { return std::exchange(spare, {}); });
    }
    if (shared.frames_decoded.fetch_add(1) == 0) log::info(kLog, "[vcam] first webcam frame");
    failed = 0;
  }
}

void webcam_capture_loop(std::shared_ptr<platform::CameraCapture> layer, platform::CameraId id,
                         std::shared_ptr<WebcamShared> shared,
                         std::shared_ptr<std::promise<Answer>> answer, WebcamTiming timing) {
  auto device = open_camera(*layer, id);
  if (!device) {
    shared->ended.store(true);
    answer->set_value(std::unexpected(device.error()));
    shared->finished.store(true);
    return;
  }
  answer->set_value({});
  platform::CameraFormat format = (*device)->format();
  log::info(kLog, "[vcam] webcam {} {}x{}", format.pixel_format, format.width, format.height);
  read_frames(**device, *shared, timing);
  (*device)->stop_stream();
  device->reset();
  shared->finished.store(true);
}

}  // namespace

bool is_own_device_name(std::string_view name) {
  return to_lower(name).find("tolvera") != std::string::npos;
}

platform::CameraId webcam_id(const std::string& id) {
  std::string_view digits = id;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t number = 0;
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (all_digits) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size()) return number;
  }
  return id;
}

std::expected<WebcamCapture, std::string> webcam_capture_start(
    std::shared_ptr<platform::CameraCapture> layer, const std::optional<std::string>& id,
    WebcamTiming timing) {
  platform::CameraId chosen;
  if (id) {
    chosen = webcam_id(*id);
  } else {
    auto cameras = layer->list();
    if (!cameras) return std::unexpected(cameras.error());
    auto own = [](const platform::CameraInfo& c) { return is_own_device_name(c.name); };
    auto first = std::find_if_not(cameras->begin(), cameras->end(), own);
    if (first == cameras->end()) return std::unexpected(std::string("noCamera"));
    chosen = first->index;
  }
  auto shared = std::make_shared<WebcamShared>();
  auto answer = std::make_shared<std::promise<Answer>>();
  auto answered = answer->get_future();
  auto thread = spawn_named_thread("vcam-capture", [layer, chosen, shared, answer, timing] {
    webcam_capture_loop(layer, chosen, shared, answer, timing);
  });
  if (!thread) return std::unexpected(thread.error());
  if (answered.wait_for(timing.first_answer) != std::future_status::ready) {
    shared->stop.store(true);
    thread->detach();
    return std::unexpected(std::string("timeout"));
  }
  Answer result = answered.get();
  if (!result) {
    thread->join();
    return std::unexpected(result.error());
  }
  return WebcamCapture{shared, std::move(*thread)};
}

bool webcam_take_latest_frame(WebcamCapture& capture, VcamFrame& into) {
  std::optional<VcamFrame> taken = capture.shared->latest.with(
      [](std::optional<VcamFrame>& slot) { return std::exchange(slot, std::nullopt); });
  if (!taken) return false;
  capture.shared->spare.with([&](VcamFrame& spare) { spare = std::move(into); });
  into = std::move(*taken);
  return true;
}

void webcam_capture_stop(WebcamCapture capture, WebcamTiming timing) {
  capture.shared->stop.store(true);
  auto deadline = std::chrono::steady_clock::now() + timing.stop_wait;
  while (!capture.shared->finished.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!capture.thread.joinable()) return;
  if (capture.shared->finished.load()) {
    capture.thread.join();
  } else {
    capture.thread.detach();
  }
}

std::vector<WebcamEntry> webcam_list(platform::CameraCapture& layer) {
  auto cameras = layer.list();
  if (!cameras) {
    log::warn(kLog, "[vcam] camera list: {}", cameras.error());
    return {};
  }
  std::vector<WebcamEntry> out;
  for (const auto& camera : *cameras) {
    if (!is_own_device_name(camera.name))
      out.push_back({camera.key.empty() ? std::to_string(camera.index) : camera.key, camera.name});
  }
  return out;
}

std::string webcam_list_json(const std::vector<WebcamEntry>& entries) {
  // Device names come cut at a byte count, which can split a character: invalid bytes become
  // U+FFFD rather than failing the whole list.
  auto quoted = [](const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out;
  out.reserve(128);
  out += '[';
  for (const auto& e : entries) {
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + quoted(e.id) + R"(,"name":)" + quoted(e.name) + "}";
  }
  out += ']';
  return out;
}

}  // namespace tolvera
