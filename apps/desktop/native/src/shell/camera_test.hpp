#pragma once
// The camera self-test of the command line: frames go through the real ring writer into a
// ring of the shared ring's exact layout held in this process's memory, and a second thread
// reads them back as the camera source would, so the producer's path and the ring protocol
// are checked without any camera driver.
//
// Threads: `camera_test` runs on the command line's main thread (the producer) and starts the
// reader thread; with a webcam, the capture thread "vcam-capture" too. The ring is shared
// without locks under the ring's sequence protocol and outlives the reader.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vcam/frame.hpp"
#include "engine/vcam/ring.hpp"
#include "platform/camera_capture.hpp"
#include "platform/clock.hpp"

namespace tolvera {

struct CameraTestOptions {
  uint64_t seconds = 5;  // 1..120
  std::optional<std::string> webcam_id;
  bool use_webcam = false;
};

// Reads the test's switches (program path first, "--camera-test" somewhere in them).
CameraTestOptions camera_test_options(const std::vector<std::string>& args);

// Colour bars, a white bar 8 pixels wide at x = 8n mod 1280, the camera badge; 1280 x 720.
VcamFrame camera_test_pattern(uint64_t n);
// The same drawn over `frame`, whose memory is kept when it is already that size.
void draw_camera_test_pattern(VcamFrame& frame, uint64_t n);

struct CameraTestCounts {
  uint64_t read = 0;
  uint64_t skipped = 0;
  uint64_t bad_sizes = 0;
};

// The reader thread's body: polls the ring every 33 ms as the camera source does (request,
// heartbeat, up to three attempts at a consistent copy) until `stop` is set. The error when
// the ring has no valid header.
std::expected<CameraTestCounts, RingError> camera_test_reader(const std::atomic<bool>& stop,
                                                              RingView ring,
                                                              platform::Clock& clock);

// A 32-bit top-down bitmap file of the frame.
std::vector<uint8_t> camera_test_bitmap(const VcamFrame& frame);

struct CameraTestEnv {
  std::shared_ptr<platform::CameraCapture> cameras;
  std::shared_ptr<platform::Clock> clock;
  std::function<void(std::string_view)> print;
};

// The whole test; 0 when frames travelled through the ring intact (and, with a webcam, some
// of its frames were used), else 1.
int camera_test(const std::vector<std::string>& args, CameraTestEnv& env);

}  // namespace tolvera
