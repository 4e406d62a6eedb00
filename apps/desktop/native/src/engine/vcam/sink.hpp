#pragma once
// The producer's outputs: the frame ring read by the camera source of another process
// (`RingOutput`), the sender functions of the DirectShow camera library (`DsCamOutput`) and
// the loopback device video programs open as "Tolvera Camera" (`V4l2Output`), behind one
// interface. Only the producer thread uses an output.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vcam/frame.hpp"
#include "engine/vcam/ring.hpp"
#include "engine/vcam/state.hpp"
#include "platform/clock.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/ipc.hpp"
#include "platform/video_output.hpp"

namespace tolvera {

class VcamOutput {
 public:
  virtual ~VcamOutput() = default;
  virtual bool is_direct_show() const = 0;
  virtual std::pair<uint32_t, uint32_t> wanted_size() const = 0;
  virtual std::expected<void, std::string> push(const VcamFrame& frame, bool live) = 0;
  // 0 no consumer, 1 a consumer is attached, 2 no ring mapping.
  virtual uint8_t connected() const = 0;
};

// The support code shown for a camera error kind: "V-VC01" .. "V-VC08", "V-VC04" otherwise.
std::string camera_support_code(uint8_t kind);

enum class RingKind : uint8_t { Local = 0, Global = 1, None = 2 };

struct RingMapping {
  std::unique_ptr<platform::SharedMemory> memory;
  RingView view;
  RingKind kind = RingKind::None;
};

// Opens the consumer's Global ring, else (when allowed) creates or opens the Local one.
RingMapping ring_open(bool allow_create);
void ring_release(RingMapping& ring);

class RingOutput final : public VcamOutput {
 public:
  explicit RingOutput(std::shared_ptr<platform::Clock> clock);
  ~RingOutput() override;

  // The session camera of the camera library, closed after the ring is released.
  void set_session_camera(std::unique_ptr<platform::DynamicLibrary> library, void (*close)(void*),
                          void* camera);

  bool is_direct_show() const override { return false; }
  std::pair<uint32_t, uint32_t> wanted_size() const override;
  std::expected<void, std::string> push(const VcamFrame& frame, bool live) override;
  uint8_t connected() const override;
  RingKind kind() const { return ring_.kind; }

 private:
  std::shared_ptr<platform::Clock> clock_;
  RingMapping ring_;
  platform::Clock::TimePoint last_open_attempt_;
  VcamFrame scratch_;
  std::unique_ptr<platform::DynamicLibrary> session_library_;
  void (*session_close_)(void*) = nullptr;
  void* session_camera_ = nullptr;
};

enum class DsOpenError { Load, Export, Busy };

class DsCamOutput final : public VcamOutput {
 public:
  // Loads the library, resolves its exports and creates a 1280 x 720 camera at 30 frames
  // per second; Busy when the library hands out no camera.
  static std::expected<std::unique_ptr<DsCamOutput>, DsOpenError> open(const std::string& path);
  ~DsCamOutput() override;

  bool is_direct_show() const override { return true; }
  std::pair<uint32_t, uint32_t> wanted_size() const override { return {width_, height_}; }
  std::expected<void, std::string> push(const VcamFrame& frame, bool live) override;
  uint8_t connected() const override;

 private:
  DsCamOutput() = default;
  void (*send_frame_)(void*, const uint8_t*) = nullptr;
  void (*delete_camera_)(void*) = nullptr;
  bool (*is_connected_)(void*) = nullptr;
  std::unique_ptr<platform::DynamicLibrary> library_;
  void* camera_ = nullptr;
  uint32_t width_ = 1280;
  uint32_t height_ = 720;
};

// The label the installed loopback device carries, by which the output finds it.
inline constexpr std::string_view kLoopbackCameraLabel = "Tolvera Camera";
// What the status shows while no loopback device is there to write into: the camera is
// missing, as when nothing was installed.
inline constexpr VcamError kLoopbackMissing{"missing", "V-VC01"};

// Draws the idle card at a size (BGRA); the picture readers get while no program writes.
using IdleCardRenderer = std::function<VcamFrame(uint32_t width, uint32_t height)>;

// Writes into the loopback device labelled "Tolvera Camera" at 30 frames a second: frames
// pushed sooner than their slot are dropped, so a faster producer costs no device writes.
// The device is found and its format set when the first frame comes; when it goes away the
// push fails with the reason, and the output looks for it again at most once a second.
// With a renderer, the idle card is the device's timeout frame (shown once nothing was
// written for a second, as after a crash) and the last frame written before the output
// closes, so readers never keep a live picture of a program that stopped.
class V4l2Output final : public VcamOutput {
 public:
  static constexpr uint32_t kFps = 30;
  static constexpr uint32_t kIdleTimeoutMs = 1000;

  V4l2Output(std::shared_ptr<platform::VideoOutputs> devices,
             std::shared_ptr<platform::Clock> clock, IdleCardRenderer idle_card = {});
  ~V4l2Output() override;

  bool is_direct_show() const override { return false; }
  // The device's size once open, else 1280 x 720.
  std::pair<uint32_t, uint32_t> wanted_size() const override;
  std::expected<void, std::string> push(const VcamFrame& frame, bool live) override;
  // 1 while the driver counts a program reading the device, 0 while it counts none or does
  // not tell, 2 while there is no device.
  uint8_t connected() const override;

 private:
  std::expected<void, std::string> open_device(platform::Clock::TimePoint now);
  bool due(platform::Clock::TimePoint now);
  void convert(const VcamFrame& frame, std::vector<uint8_t>& out);

  std::shared_ptr<platform::VideoOutputs> devices_;
  std::shared_ptr<platform::Clock> clock_;
  IdleCardRenderer idle_card_;
  std::unique_ptr<platform::VideoOutput> device_;
  platform::VideoOutputFormat format_;
  std::optional<platform::Clock::TimePoint> last_open_attempt_;
  std::optional<platform::Clock::TimePoint> next_due_;
  std::string last_error_;
  VcamFrame scaled_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> idle_bytes_;  // the idle card in the device's format; empty: none
  std::optional<uint32_t> readers_;
};

}  // namespace tolvera
