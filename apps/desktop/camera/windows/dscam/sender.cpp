#include "sender.hpp"

#include <atomic>
#include <new>

#include "shared_frame_buffer.hpp"

namespace dscam {
namespace {

struct SenderCamera {
  SharedFrameBuffer buffer;
  PreciseTimer pacing;
};

// The process's only live camera; every export checks its argument against it, so a stale or
// foreign pointer is ignored.
std::atomic<SenderCamera*> g_camera{nullptr};

SenderCamera* current(void* camera) {
  return camera != nullptr && g_camera.load() == camera ? static_cast<SenderCamera*>(camera)
                                                        : nullptr;
}

}  // namespace
}  // namespace dscam

using dscam::g_camera;
using dscam::SenderCamera;

void* dsCreateCamera(int width, int height, float framerate) {
  // Nothing may cross the library's boundary, a thread that cannot start included.
  try {
    auto buffer = dscam::SharedFrameBuffer::create(width, height, framerate);
    if (!buffer.isMapped()) return nullptr;
    auto* camera = new SenderCamera{buffer, {}};
    buffer.release();
    SenderCamera* expected = nullptr;
    if (!g_camera.compare_exchange_strong(expected, camera)) {
      delete camera;
      return nullptr;
    }
    return camera;
  } catch (...) {
    return nullptr;
  }
}

void dsDeleteCamera(void* camera) {
  auto* expected = static_cast<SenderCamera*>(camera);
  if (camera == nullptr || !g_camera.compare_exchange_strong(expected, nullptr)) return;
  expected->buffer.deactivate();
  expected->buffer.release();
  delete expected;
}

void dsSendFrame(void* camera, const uint8_t* image) {
  SenderCamera* c = dscam::current(camera);
  if (c == nullptr || image == nullptr) return;
  // The rate the sender created the camera with: the header is writable by any receiver.
  dscam::Pace pace =
      dscam::pace_send(c->buffer.senderFramerate(), c->buffer.frameCounter(), c->pacing.elapsed());
  if (pace.sleep > 0) dscam::preciseSleep(pace.sleep);
  if (pace.timer == dscam::Pace::Timer::Restart) c->pacing.restart();
  if (pace.timer == dscam::Pace::Timer::Advance) c->pacing.advance(pace.advance);
  c->buffer.writeFrame(image);
}

bool dsIsConnected(void* camera) {
  SenderCamera* c = dscam::current(camera);
  return c != nullptr && c->buffer.isConnected();
}

bool dsWaitForConnection(void* camera, float timeout) {
  SenderCamera* c = dscam::current(camera);
  if (c == nullptr) return false;
  dscam::PreciseTimer timer;
  while (true) {
    if (c->buffer.isConnected()) return true;
    if (timeout > 0 && timer.elapsed() >= timeout) return false;
    dscam::preciseSleep(0.001);
  }
}
