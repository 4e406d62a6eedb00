// The virtual camera over v4l2loopback: its devices are found by the driver's name, since
// with exclusive_caps a device announces output only until a writer streams and capture only
// afterwards; frames go in with write(), one whole frame per call.
//
// The driver's own interface beyond V4L2 (its private controls, events and control device) is
// declared here from its public ABI, since its header is rarely installed.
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
#include <cstring>
#include <optional>

#include "platform/linux/backends.hpp"
#include "v4l2_nodes.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLoopbackDriver = "v4l2 loopback";
// Far above any camera size, low enough that a frame's size cannot overflow.
constexpr uint32_t kMaxSide = 8192;

// The control device's requests and their record (struct v4l2_loopback_config).
constexpr unsigned long kCtlAdd = 0x4C80;
constexpr unsigned long kCtlRemove = 0x4C81;
struct LoopbackConfig {
  int32_t output_nr;
  int32_t capture_nr;
  char card_label[32];
  uint32_t min_width;
  uint32_t max_width;
  uint32_t min_height;
  uint32_t max_height;
  int32_t max_buffers;
  int32_t max_openers;
  int32_t debug;
  int32_t announce_all_caps;
};
static_assert(sizeof(LoopbackConfig) == 72);

// Newer drivers tell a writer how many programs read, as this private event.
constexpr uint32_t kEventClientUsage = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;

class SystemV4l2Io final : public V4l2Io {
 public:
  int open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    do {
      rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -errno : rc;
  }
  long write(int fd, const void* data, size_t size) override {
    ssize_t n;
    do {
      n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<long>(n);
  }
  void close(int fd) override { ::close(fd); }
  void* map(int fd, size_t length, int64_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return address == MAP_FAILED ? nullptr : address;
  }
  void unmap(void* address, size_t length) override { ::munmap(address, length); }
  bool event_pending(int fd) override {
    pollfd pfd{fd, POLLPRI, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (pfd.revents & POLLPRI);
  }
};

std::string text_of(const uint8_t* bytes, size_t size) {
  const char* chars = reinterpret_cast<const char*>(bytes);
  return std::string(chars, strnlen(chars, size));
}

std::string errno_text(const std::string& what, int negative_errno) {
  return what + ": " + strerror(-negative_errno);
}

// The card label when `fd` is a loopback device.
std::optional<std::string> loopback_label(V4l2Io& io, int fd) {
  v4l2_capability cap{};
  if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return std::nullopt;
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (text_of(cap.driver, sizeof cap.driver) != kLoopbackDriver &&
      !(caps & V4L2_CAP_VIDEO_OUTPUT)) {
    return std::nullopt;
  }
  return text_of(cap.card, sizeof cap.card);
}

// The layout of a format the device answered, when it is one this side can write.
std::optional<VideoOutputFormat> layout(const v4l2_pix_format& pix) {
  if (pix.width == 0 || pix.height == 0 || pix.width > kMaxSide || pix.height > kMaxSide)
    return std::nullopt;
  VideoOutputFormat format;
  format.width = pix.width;
  format.height = pix.height;
  if (pix.pixelformat == V4L2_PIX_FMT_YUYV && pix.width % 2 == 0) {
    format.pixel_format = "YUYV";
    format.bytes_per_line = std::max(pix.bytesperline, 2 * pix.width);
    if (format.bytes_per_line > 4 * kMaxSide) return std::nullopt;
    format.frame_bytes = format.bytes_per_line * pix.height;
  } else if (pix.pixelformat == V4L2_PIX_FMT_NV12 && pix.width % 2 == 0 && pix.height % 2 == 0) {
    // Chroma rows share the luma stride; only a tight stride is written.
    if (pix.bytesperline != 0 && pix.bytesperline != pix.width) return std::nullopt;
    format.pixel_format = "NV12";
    format.bytes_per_line = pix.width;
    format.frame_bytes = pix.width * pix.height / 2 * 3;
  } else {
    return std::nullopt;
  }
  return format;
}

// The id of the driver's control with this name, looked up rather than assumed, since its
// numbering has differed between the driver's builds.
std::optional<uint32_t> control_id(V4l2Io& io, int fd, std::string_view name) {
  v4l2_queryctrl query{};
  query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (io.ioctl(fd, VIDIOC_QUERYCTRL, &query) == 0) {
    if (!(query.flags & V4L2_CTRL_FLAG_DISABLED) && text_of(query.name, sizeof query.name) == name)
      return query.id;
    query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return std::nullopt;
}

std::expected<void, std::string> set_control(V4l2Io& io, int fd, std::string_view name,
                                             int32_t value) {
  auto id = control_id(io, fd, name);
  if (!id) return std::unexpected("the device has no control " + std::string(name));
  v4l2_control control{};
  control.id = *id;
  control.value = value;
  if (int rc = io.ioctl(fd, VIDIOC_S_CTRL, &control); rc < 0)
    return std::unexpected(errno_text(std::string(name), rc));
  return {};
}

class LoopbackOutput final : public VideoOutput {
 public:
  LoopbackOutput(std::shared_ptr<V4l2Io> io, std::string path, int fd, VideoOutputFormat format)
      : io_(std::move(io)), path_(std::move(path)), fd_(fd), format_(std::move(format)) {
    v4l2_event_subscription sub{};
    sub.type = kEventClientUsage;
    counts_readers_ = io_->ioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0;
  }
  ~LoopbackOutput() override { io_->close(fd_); }

  VideoOutputFormat format() const override { return format_; }

  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    if (frame.size() != format_.frame_bytes) {
      return std::unexpected("a frame of " + std::to_string(frame.size()) +
                             " bytes where the device takes " +
                             std::to_string(format_.frame_bytes));
    }
    long n = io_->write(fd_, frame.data(), frame.size());
    if (n < 0) return std::unexpected(errno_text("write", static_cast<int>(n)));
    if (static_cast<size_t>(n) != frame.size()) {
      return std::unexpected("the device took " + std::to_string(n) + " of " +
                             std::to_string(frame.size()) + " bytes");
    }
    return {};
  }

  // The driver hands its timeout frame to the next program that opens the device after
  // "timeout_image_io" is set: that opener maps the frame's memory as its one buffer. The
  // format is kept once no one has the device open, so the frame outlives this writer.
  std::expected<void, std::string> set_idle_frame(std::span<const uint8_t> frame,
                                                  uint32_t timeout_ms) override {
    if (frame.size() != format_.frame_bytes) {
      return std::unexpected("an idle frame of " + std::to_string(frame.size()) +
                             " bytes where the device takes " +
                             std::to_string(format_.frame_bytes));
    }
    if (auto kept = set_control(*io_, fd_, "keep_format", 1); !kept) return kept;
    if (auto armed = set_control(*io_, fd_, "timeout_image_io", 1); !armed) return armed;
    auto written = write_timeout_frame(frame);
    if (!written) {
      (void)set_control(*io_, fd_, "timeout_image_io", 0);
      return written;
    }
    return set_control(*io_, fd_, "timeout", static_cast<int32_t>(timeout_ms));
  }

  std::optional<uint32_t> readers() override {
    if (!counts_readers_) return std::nullopt;
    while (io_->event_pending(fd_)) {
      v4l2_event event{};
      if (io_->ioctl(fd_, VIDIOC_DQEVENT, &event) != 0) break;
      if (event.type != kEventClientUsage) continue;
      uint32_t count;
      std::memcpy(&count, event.u.data, sizeof count);
      readers_ = count;
    }
    return readers_;
  }

 private:
  std::expected<void, std::string> write_timeout_frame(std::span<const uint8_t> frame) {
    int fd = io_->open(path_);
    if (fd < 0) return std::unexpected(errno_text(path_, fd));
    auto result = [&]() -> std::expected<void, std::string> {
      v4l2_requestbuffers req{};
      req.count = 1;
      req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      req.memory = V4L2_MEMORY_MMAP;
      if (int rc = io_->ioctl(fd, VIDIOC_REQBUFS, &req); rc < 0)
        return std::unexpected(errno_text("VIDIOC_REQBUFS", rc));
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = 0;
      if (int rc = io_->ioctl(fd, VIDIOC_QUERYBUF, &buf); rc < 0)
        return std::unexpected(errno_text("VIDIOC_QUERYBUF", rc));
      if (buf.length < frame.size()) {
        return std::unexpected("the timeout frame holds " + std::to_string(buf.length) +
                               " bytes, the frame " + std::to_string(frame.size()));
      }
      void* memory = io_->map(fd, frame.size(), buf.m.offset);
      if (memory == nullptr) return std::unexpected(std::string("the timeout frame: mmap refused"));
      std::memcpy(memory, frame.data(), frame.size());
      io_->unmap(memory, frame.size());
      buf.bytesused = static_cast<uint32_t>(frame.size());
      if (int rc = io_->ioctl(fd, VIDIOC_QBUF, &buf); rc < 0)
        return std::unexpected(errno_text("VIDIOC_QBUF", rc));
      return {};
    }();
    io_->close(fd);
    return result;
  }

  std::shared_ptr<V4l2Io> io_;
  std::string path_;
  int fd_;
  VideoOutputFormat format_;
  bool counts_readers_ = false;
  std::optional<uint32_t> readers_;
};

class LoopbackOutputs final : public VideoOutputs {
 public:
  LoopbackOutputs(std::filesystem::path dir, std::shared_ptr<V4l2Io> io)
      : dir_(std::move(dir)), io_(std::move(io)) {}

  std::vector<VideoOutputInfo> list() override {
    std::vector<VideoOutputInfo> out;
    for (const auto& node : v4l2_video_nodes(dir_)) {
      int fd = io_->open(node.string());
      if (fd < 0) continue;
      if (auto label = loopback_label(*io_, fd)) out.push_back({node.string(), std::move(*label)});
      io_->close(fd);
    }
    return out;
  }

  std::expected<std::unique_ptr<VideoOutput>, std::string> open(const std::string& path,
                                                                uint32_t width,
                                                                uint32_t height) override {
    int fd = io_->open(path);
    if (fd < 0) return std::unexpected(errno_text(path, fd));
    if (!loopback_label(*io_, fd)) {
      io_->close(fd);
      return std::unexpected(path + " is not a loopback device");
    }
    auto format = set_format(fd, width, height);
    if (!format) {
      io_->close(fd);
      return std::unexpected(format.error());
    }
    return std::make_unique<LoopbackOutput>(io_, path, fd, std::move(*format));
  }

 private:
  // YUYV first, as webcams give it; NV12 when the device will not take that. The device's
  // answer stands when it is one of the two, at whatever size it chose.
  std::expected<VideoOutputFormat, std::string> set_format(int fd, uint32_t width,
                                                           uint32_t height) {
    std::string error = "the device takes neither YUYV nor NV12";
    for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}) {
      v4l2_format fmt{};
      fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      fmt.fmt.pix.width = width;
      fmt.fmt.pix.height = height;
      fmt.fmt.pix.pixelformat = fourcc;
      fmt.fmt.pix.field = V4L2_FIELD_NONE;
      fmt.fmt.pix.bytesperline = fourcc == V4L2_PIX_FMT_YUYV ? 2 * width : width;
      fmt.fmt.pix.sizeimage =
          fourcc == V4L2_PIX_FMT_YUYV ? 2 * width * height : width * height / 2 * 3;
      fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
      int rc = io_->ioctl(fd, VIDIOC_S_FMT, &fmt);
      if (rc != 0) {
        error = errno_text("VIDIOC_S_FMT", rc);
        continue;
      }
      if (auto format = layout(fmt.fmt.pix)) return *format;
    }
    return std::unexpected(error);
  }

  std::filesystem::path dir_;
  std::shared_ptr<V4l2Io> io_;
};

class LoopbackControlDevice final : public LoopbackControl {
 public:
  LoopbackControlDevice(std::filesystem::path node, std::shared_ptr<V4l2Io> io)
      : node_(std::move(node)), io_(std::move(io)) {}

  std::expected<uint32_t, std::string> add(const std::string& label) override {
    LoopbackConfig config{};
    config.output_nr = -1;  // the driver picks the number
    config.capture_nr = -1;
    std::memcpy(config.card_label, label.data(),
                std::min(label.size(), sizeof config.card_label - 1));
    config.max_buffers = -1;
    config.max_openers = -1;
    config.announce_all_caps = 0;  // capture announced only while written
    int rc = request(kCtlAdd, &config);
    if (rc < 0) return std::unexpected(errno_text(node_.string() + ": add", rc));
    return static_cast<uint32_t>(rc);
  }

  std::expected<void, std::string> remove(uint32_t number) override {
    // The device's number is the request's argument itself.
    int rc = request(kCtlRemove, reinterpret_cast<void*>(static_cast<uintptr_t>(number)));
    if (rc < 0) return std::unexpected(errno_text(node_.string() + ": remove", rc));
    return {};
  }

 private:
  int request(unsigned long what, void* arg) {
    int fd = io_->open(node_.string());
    if (fd < 0) return fd;
    int rc = io_->ioctl(fd, what, arg);
    io_->close(fd);
    return rc;
  }

  std::filesystem::path node_;
  std::shared_ptr<V4l2Io> io_;
};

}  // namespace

std::shared_ptr<V4l2Io> system_v4l2_io() {
  return std::make_shared<SystemV4l2Io>();
}

std::shared_ptr<VideoOutputs> make_v4l2_video_outputs(std::filesystem::path dev_dir,
                                                      std::shared_ptr<V4l2Io> io) {
  return std::make_shared<LoopbackOutputs>(std::move(dev_dir), std::move(io));
}

std::shared_ptr<LoopbackControl> make_v4l2_loopback_control(std::filesystem::path node,
                                                            std::shared_ptr<V4l2Io> io) {
  return std::make_shared<LoopbackControlDevice>(std::move(node), std::move(io));
}

}  // namespace tolvera::platform
