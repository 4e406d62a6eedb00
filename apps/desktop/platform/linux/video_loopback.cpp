// The virtual camera over v4l2loopback: its devices are found by the driver's name, since
// with exclusive_caps a device announces output only until a writer streams and capture only
// afterwards; frames go in with write(), one whole frame per call.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/linux/backends.hpp"
#include "v4l2_nodes.hpp"

namespace tolvera::platform {
namespace {

constexpr std::string_view kLoopbackDriver = "v4l2 loopback";
// Far above any camera size, low enough that a frame's size cannot overflow.
constexpr uint32_t kMaxSide = 8192;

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
    return rc < 0 ? -errno : 0;
  }
  long write(int fd, const void* data, size_t size) override {
    ssize_t n;
    do {
      n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<long>(n);
  }
  void close(int fd) override { ::close(fd); }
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

class LoopbackOutput final : public VideoOutput {
 public:
  LoopbackOutput(std::shared_ptr<V4l2Io> io, int fd, VideoOutputFormat format)
      : io_(std::move(io)), fd_(fd), format_(std::move(format)) {}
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

 private:
  std::shared_ptr<V4l2Io> io_;
  int fd_;
  VideoOutputFormat format_;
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
    return std::make_unique<LoopbackOutput>(io_, fd, std::move(*format));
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

}  // namespace

std::shared_ptr<V4l2Io> system_v4l2_io() {
  return std::make_shared<SystemV4l2Io>();
}

std::shared_ptr<VideoOutputs> make_v4l2_video_outputs(std::filesystem::path dev_dir,
                                                      std::shared_ptr<V4l2Io> io) {
  return std::make_shared<LoopbackOutputs>(std::move(dev_dir), std::move(io));
}

}  // namespace tolvera::platform
