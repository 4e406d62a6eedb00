// Webcams over V4L2: capture devices among /dev/video*, formats chosen from what the driver
// lists, memory-mapped streaming buffers. Reads wait in poll with a time-out so a camera that
// stops delivering shows up as failed reads rather than a hang.

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/linux/backends.hpp"
#include "v4l2_nodes.hpp"

namespace tolvera::platform {
namespace {

constexpr int kReadTimeoutMs = 2000;
constexpr uint32_t kBufferCount = 4;

struct FormatName {
  uint32_t fourcc;
  const char* name;
};
constexpr std::array<FormatName, 6> kFormats = {{{V4L2_PIX_FMT_MJPEG, "MJPEG"},
                                                 {V4L2_PIX_FMT_YUYV, "YUYV"},
                                                 {V4L2_PIX_FMT_NV12, "NV12"},
                                                 {V4L2_PIX_FMT_GREY, "GRAY"},
                                                 {V4L2_PIX_FMT_RGB24, "RAWRGB"},
                                                 {V4L2_PIX_FMT_BGR24, "RAWBGR"}}};

const char* format_name(uint32_t fourcc) {
  for (const auto& f : kFormats) {
    if (f.fourcc == fourcc) return f.name;
  }
  return nullptr;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The card name when `path` is a video capture device.
std::optional<std::string> capture_card(int fd) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return std::nullopt;
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cap.card),
                     strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
}

struct Candidate {
  uint32_t fourcc;
  uint32_t width, height, fps;
};

struct OfferedSize {
  uint32_t fourcc;
  uint32_t width, height;
  std::vector<uint32_t> rates;  // frames per second, in the driver's order
  bool range = false;           // the largest of a stepwise or continuous size range
};

// The frame rates of one size. A stepwise or continuous range is given by its fastest rate.
std::vector<uint32_t> offered_rates(int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
  std::vector<uint32_t> rates;
  v4l2_frmivalenum ival{};
  ival.pixel_format = fourcc;
  ival.width = width;
  ival.height = height;
  for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    const v4l2_fract& f =
        ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
    if (f.numerator != 0) rates.push_back(f.denominator / f.numerator);
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  return rates;
}

// Every size of every named pixel format the driver lists. A stepwise or continuous size
// range is given by its largest size.
std::vector<OfferedSize> offered_sizes(int fd) {
  std::vector<OfferedSize> out;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    if (format_name(desc.pixelformat) == nullptr) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      bool discrete = size.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      uint32_t w = discrete ? size.discrete.width : size.stepwise.max_width;
      uint32_t h = discrete ? size.discrete.height : size.stepwise.max_height;
      out.push_back({desc.pixelformat, w, h, offered_rates(fd, desc.pixelformat, w, h), !discrete});
      if (!discrete) break;
    }
  }
  return out;
}

// Every discrete size and best rate of the allowed formats.
std::vector<Candidate> candidates(int fd, const CameraFormatRequest& request) {
  std::vector<Candidate> out;
  for (const OfferedSize& s : offered_sizes(fd)) {
    const char* name = format_name(s.fourcc);
    if (s.range) continue;
    if (std::find(request.allowed.begin(), request.allowed.end(), name) == request.allowed.end())
      continue;
    uint32_t best_fps = s.rates.empty() ? 0 : *std::max_element(s.rates.begin(), s.rates.end());
    out.push_back({s.fourcc, s.width, s.height, best_fps});
  }
  return out;
}

std::optional<Candidate> choose(const std::vector<Candidate>& all,
                                const CameraFormatRequest& request) {
  std::optional<Candidate> best;
  auto distance = [&](const Candidate& c) {
    return std::llabs(int64_t{c.width} * c.height - int64_t{request.width} * request.height) +
           std::llabs(int64_t{c.fps} - request.fps) * 1000;
  };
  for (const Candidate& c : all) {
    if (request.kind == CameraFormatRequest::Kind::Closest) {
      if (request.pixel_format != format_name(c.fourcc)) continue;
      if (!best || distance(c) < distance(*best)) best = c;
    } else if (!best || c.fps > best->fps) {
      best = c;
    }
  }
  return best;
}

class V4l2Device final : public CameraDevice {
 public:
  V4l2Device(int fd, CameraFormat format) : fd_(fd), format_(std::move(format)) {}
  ~V4l2Device() override {
    stop_stream();
    for (auto& [start, length] : buffers_) munmap(start, length);
    close(fd_);
  }

  std::expected<void, std::string> open_stream() override {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0)
      return std::unexpected(errno_text("VIDIOC_REQBUFS"));
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0)
        return std::unexpected(errno_text("VIDIOC_QUERYBUF"));
      void* start =
          mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (start == MAP_FAILED) return std::unexpected(errno_text("mmap"));
      buffers_.emplace_back(start, buf.length);
      if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return std::unexpected(errno_text("VIDIOC_QBUF"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0)
      return std::unexpected(errno_text("VIDIOC_STREAMON"));
    streaming_ = true;
    return {};
  }

  CameraFormat format() const override { return format_; }

  std::expected<std::vector<CameraFormat>, std::string> formats() const override {
    std::vector<CameraFormat> out;
    for (const OfferedSize& s : offered_sizes(fd_)) {
      for (uint32_t fps : s.rates) out.push_back({format_name(s.fourcc), s.width, s.height, fps});
      if (s.rates.empty()) out.push_back({format_name(s.fourcc), s.width, s.height, 0});
    }
    return out;
  }

  std::expected<CameraFrame, std::string> read_frame() override {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, kReadTimeoutMs);
    if (ready == 0) return std::unexpected(std::string("no frame within 2 s"));
    if (ready < 0) return std::unexpected(errno_text("poll"));
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) return std::unexpected(errno_text("VIDIOC_DQBUF"));
    CameraFrame frame{format_.pixel_format, format_.width, format_.height, {}};
    if (buf.index < buffers_.size()) {
      auto* start = static_cast<const uint8_t*>(buffers_[buf.index].first);
      size_t used = std::min<size_t>(buf.bytesused, buffers_[buf.index].second);
      frame.bytes.assign(start, start + used);
    }
    xioctl(fd_, VIDIOC_QBUF, &buf);
    return frame;
  }

  void stop_stream() override {
    if (!streaming_) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }

 private:
  int fd_;
  CameraFormat format_;
  std::vector<std::pair<void*, size_t>> buffers_;
  bool streaming_ = false;
};

std::expected<std::unique_ptr<CameraDevice>, std::string> open_device(
    const std::filesystem::path& path, const CameraFormatRequest& request,
    const std::function<bool(std::string_view)>& excluded) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(path.c_str()));
  auto card = capture_card(fd);
  if (!card) {
    close(fd);
    return std::unexpected(path.string() + " is not a video capture device");
  }
  if (excluded && excluded(*card)) {
    close(fd);
    return std::unexpected(path.string() + " is this program's own camera");
  }
  if (request.kind == CameraFormatRequest::Kind::Unchanged) {
    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_G_FMT, &current);
    const char* name = format_name(current.fmt.pix.pixelformat);
    return std::make_unique<V4l2Device>(
        fd, CameraFormat{name ? name : "", current.fmt.pix.width, current.fmt.pix.height, 0});
  }
  auto chosen = choose(candidates(fd, request), request);
  if (!chosen) {
    close(fd);
    return std::unexpected(std::string("no matching format"));
  }
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = chosen->width;
  fmt.fmt.pix.height = chosen->height;
  fmt.fmt.pix.pixelformat = chosen->fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || format_name(fmt.fmt.pix.pixelformat) == nullptr) {
    std::string text = errno_text("VIDIOC_S_FMT");
    close(fd);
    return std::unexpected(text);
  }
  if (chosen->fps > 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, chosen->fps};
    xioctl(fd, VIDIOC_S_PARM, &parm);  // a driver without rate control keeps its own
  }
  CameraFormat format{format_name(fmt.fmt.pix.pixelformat), fmt.fmt.pix.width, fmt.fmt.pix.height,
                      chosen->fps};
  return std::make_unique<V4l2Device>(fd, std::move(format));
}

std::string text_of(const uint8_t* bytes, size_t size) {
  const char* chars = reinterpret_cast<const char*>(bytes);
  return std::string(chars, strnlen(chars, size));
}

struct CaptureNode {
  std::filesystem::path path;
  std::string name;
  std::string key;
};

class V4l2Capture final : public CameraCapture {
 public:
  V4l2Capture(std::filesystem::path dir, std::function<bool(std::string_view)> excluded,
              std::shared_ptr<V4l2Io> io)
      : dir_(std::move(dir)), excluded_(std::move(excluded)), io_(std::move(io)) {}

  std::expected<std::vector<CameraInfo>, std::string> list() override {
    std::vector<CameraInfo> out;
    for (auto& node : capture_devices()) {
      out.push_back({static_cast<uint32_t>(out.size()), std::move(node.name), std::move(node.key)});
    }
    return out;
  }

  std::expected<std::unique_ptr<CameraDevice>, std::string> open(
      const CameraId& id, const CameraFormatRequest& request) override {
    auto devices = capture_devices();
    // A text id comes from the settings file or a page: only a listed capture device is opened,
    // never whatever node or file it names.
    if (const auto* text = std::get_if<std::string>(&id)) {
      if (text->starts_with('/')) {
        for (const auto& node : devices)
          if (node.path == *text) return open_device(node.path, request, excluded_);
        return std::unexpected(std::string("no camera with that id"));
      }
      auto path = by_key(devices, *text);
      if (!path) return std::unexpected(std::string("noCamera"));
      return open_device(*path, request, excluded_);
    }
    uint32_t index = std::get<uint32_t>(id);
    if (index >= devices.size())
      return std::unexpected("no camera number " + std::to_string(index));
    return open_device(devices[index].path, request, excluded_);
  }

 private:
  // The camera with the key, else the only camera of its name (plugged in elsewhere).
  static std::optional<std::filesystem::path> by_key(const std::vector<CaptureNode>& devices,
                                                     const std::string& key) {
    for (const auto& node : devices) {
      if (node.key == key) return node.path;
    }
    size_t bar = key.find('|');
    if (bar == std::string::npos) return std::nullopt;
    std::string_view name = std::string_view(key).substr(bar + 1);
    std::optional<std::filesystem::path> found;
    for (const auto& node : devices) {
      if (node.name != name) continue;
      if (found) return std::nullopt;
      found = node.path;
    }
    return found;
  }

  std::vector<CaptureNode> capture_devices() const {
    std::vector<CaptureNode> out;
    for (const auto& node : v4l2_video_nodes(dir_)) {
      int fd = io_->open(node.string());
      if (fd < 0) continue;
      v4l2_capability cap{};
      bool answered = io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
      io_->close(fd);
      if (!answered) continue;
      uint32_t caps =
          (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
      std::string name = text_of(cap.card, sizeof cap.card);
      // Left out whatever it announces now: a loopback device announces capture only while
      // it is written, which would renumber every camera after it.
      if (excluded_ && excluded_(name)) continue;
      std::string key = text_of(cap.bus_info, sizeof cap.bus_info) + "|" + name;
      out.push_back({node, std::move(name), std::move(key)});
    }
    return out;
  }

  std::filesystem::path dir_;
  std::function<bool(std::string_view)> excluded_;
  std::shared_ptr<V4l2Io> io_;
};

}  // namespace

std::vector<std::filesystem::path> v4l2_video_nodes(const std::filesystem::path& dir) {
  std::vector<std::pair<long, std::filesystem::path>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 5, &end, 10);
    if (*end == '\0') nodes.emplace_back(n, entry.path());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::filesystem::path> out;
  for (auto& [n, path] : nodes) out.push_back(std::move(path));
  return out;
}

std::shared_ptr<CameraCapture> make_v4l2_camera_capture(
    std::filesystem::path dev_dir, std::function<bool(std::string_view)> excluded,
    std::shared_ptr<V4l2Io> io) {
  if (!io) io = system_v4l2_io();
  return std::make_shared<V4l2Capture>(std::move(dev_dir), std::move(excluded), std::move(io));
}

}  // namespace tolvera::platform
