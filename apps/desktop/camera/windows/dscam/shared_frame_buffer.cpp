#include "shared_frame_buffer.hpp"

#include <cmath>
#include <cstring>

namespace dscam {
namespace {

using tolvera::platform::NamedMutex;
using tolvera::platform::NamedMutexLock;
using tolvera::platform::SharedMemory;

std::shared_ptr<NamedMutex> open_mutex() {
  auto mutex = tolvera::platform::named_mutex_open(kMutexName);
  if (!mutex) return nullptr;
  return std::shared_ptr<NamedMutex>(std::move(*mutex));
}

// The header's image fits the mapped bytes.
bool image_fits(const DsCamHeader& h, uint64_t size) {
  uint64_t image = uint64_t{h.width} * h.height * 3;
  return h.imageOffset < size && size - h.imageOffset >= image;
}

bool header_valid(const DsCamHeader& h, uint64_t size) {
  return size >= kHeaderSize && validDimension(h.width) && validDimension(h.height) &&
         !(h.framerate < 0) && image_fits(h, size);
}

}  // namespace

Watchdog::State::~State() {
  stop.exchange(1);
  if (thread.joinable()) thread.join();
}

Watchdog Watchdog::createHeartbeat(double period, std::function<void()> action) {
  Watchdog dog;
  dog.state_ = std::make_shared<State>();
  State* state = dog.state_.get();
  state->thread = std::thread([state, period, action = std::move(action)] {
    while (state->stop.load() == 0) {
      preciseSleep(period);
      action();
    }
  });
  return dog;
}

Watchdog Watchdog::createMonitor(double period, double timeout, std::function<uint8_t()> reader) {
  Watchdog dog;
  dog.state_ = std::make_shared<State>();
  State* state = dog.state_.get();
  state->thread = std::thread([state, period, timeout, reader = std::move(reader)] {
    uint8_t last = reader();
    PreciseTimer timer;
    while (state->stop.load() == 0) {
      preciseSleep(period);
      uint8_t value = reader();
      if (value != last) {
        last = value;
        state->alive.exchange(1);
        timer.restart();
      }
      if (timer.elapsed() > timeout) state->alive.exchange(0);
    }
  });
  return dog;
}

bool validDimension(int value) {
  return value >= 1 && value <= 16384 && value % 4 == 0;
}

SharedFrameBuffer SharedFrameBuffer::create(int width, int height, float framerate) {
  SharedFrameBuffer buffer;
  buffer.mutex_ = open_mutex();
  if (!buffer.mutex_ || !validDimension(width) || !validDimension(height) || framerate < 0) {
    return buffer;
  }
  uint32_t size = (static_cast<uint32_t>(width) * static_cast<uint32_t>(height) + 8) * 3;
  auto mapping = tolvera::platform::shared_memory_create(kMappingName, size, true);
  if (!mapping) return buffer;
  auto shared = std::make_shared<Shared>();
  shared->mutex = buffer.mutex_;
  shared->mapping = std::shared_ptr<SharedMemory>(std::move(*mapping));
  shared->width = static_cast<uint32_t>(width);
  shared->height = static_cast<uint32_t>(height);
  shared->framerate = framerate;
  auto mutex = shared->mutex;
  auto memory = shared->mapping;
  auto* h = reinterpret_cast<DsCamHeader*>(memory->data());
  NamedMutexLock lock(*mutex);
  h->imageOffset = kHeaderSize;
  h->width = static_cast<uint16_t>(width);
  h->height = static_cast<uint16_t>(height);
  h->framerate = framerate;
  h->active = 1;
  h->connection = 0;
  h->senderHeartbeat = 0;
  h->receiverHeartbeat = 0;
  h->frameCounter = 0;
  shared->first = Watchdog::createHeartbeat(kWatchdogPeriod, [mutex, memory, h] {
    NamedMutexLock held(*mutex);
    ++h->senderHeartbeat;
  });
  shared->second = Watchdog::createMonitor(kWatchdogPeriod, kMonitorTimeout, [mutex, memory, h] {
    NamedMutexLock held(*mutex);
    return h->receiverHeartbeat;
  });
  buffer.shared_ = std::move(shared);
  return buffer;
}

SharedFrameBuffer SharedFrameBuffer::open() {
  SharedFrameBuffer buffer;
  buffer.mutex_ = open_mutex();
  if (!buffer.mutex_) return buffer;
  auto mapping = tolvera::platform::shared_memory_open(kMappingName);
  if (!mapping) return buffer;
  auto shared = std::make_shared<Shared>();
  shared->mutex = buffer.mutex_;
  shared->mapping = std::shared_ptr<SharedMemory>(std::move(*mapping));
  auto mutex = shared->mutex;
  auto memory = shared->mapping;
  auto* h = reinterpret_cast<DsCamHeader*>(memory->data());
  NamedMutexLock lock(*mutex);
  if (!header_valid(*h, memory->size())) return buffer;
  shared->width = h->width;
  shared->height = h->height;
  shared->framerate = h->framerate;
  shared->first = Watchdog::createMonitor(kWatchdogPeriod, kMonitorTimeout, [mutex, memory, h] {
    NamedMutexLock held(*mutex);
    return h->senderHeartbeat;
  });
  shared->second = Watchdog::createHeartbeat(kWatchdogPeriod, [mutex, memory, h] {
    NamedMutexLock held(*mutex);
    ++h->receiverHeartbeat;
  });
  if (h->connection != 1) h->connection = 2;
  ++h->receiverHeartbeat;
  buffer.shared_ = std::move(shared);
  return buffer;
}

void SharedFrameBuffer::release() {
  if (!shared_) return;
  // The threads stop with the last copy; the header is left as it is.
  shared_.reset();
}

bool SharedFrameBuffer::isActive() const {
  return isMapped() && locked([](DsCamHeader& h) { return h.active != 0; });
}
uint32_t SharedFrameBuffer::width() const {
  return isMapped() ? locked([](DsCamHeader& h) { return uint32_t{h.width}; }) : 0;
}
uint32_t SharedFrameBuffer::height() const {
  return isMapped() ? locked([](DsCamHeader& h) { return uint32_t{h.height}; }) : 0;
}
float SharedFrameBuffer::framerate() const {
  return isMapped() ? locked([](DsCamHeader& h) { return h.framerate; }) : 0;
}
uint64_t SharedFrameBuffer::frameCounter() const {
  return isMapped() ? locked([](DsCamHeader& h) { return h.frameCounter; }) : 0;
}

bool SharedFrameBuffer::isConnected() const {
  if (!isMapped()) return false;
  uint8_t connection = locked([](DsCamHeader& h) { return h.connection; });
  if (connection == 0) return false;
  if (connection == 1) return true;
  return shared_->second.alive();
}

void SharedFrameBuffer::deactivate() {
  if (isMapped()) locked([](DsCamHeader& h) { h.active = 0; });
}

void SharedFrameBuffer::writeFrame(const uint8_t* image) {
  if (!isMapped() || image == nullptr) return;
  // The sender's own size, not the header's: a receiver that rewrote the header must not make
  // the copy read past the caller's image or write past the mapping.
  uint64_t bytes = uint64_t{shared_->width} * shared_->height * 3;
  uint64_t size = shared_->mapping->size();
  uint8_t* base = shared_->mapping->data();
  locked([&](DsCamHeader& h) {
    if (h.imageOffset < kHeaderSize || h.imageOffset > size || size - h.imageOffset < bytes) {
      return;
    }
    std::memcpy(base + h.imageOffset, image, bytes);
    ++h.frameCounter;
  });
}

bool SharedFrameBuffer::readFrameBottomUp(std::span<uint8_t> destination,
                                          uint64_t& frameCounter) const {
  if (!isMapped()) {
    frameCounter = 0;
    return false;
  }
  uint64_t size = shared_->mapping->size();
  const uint8_t* base = shared_->mapping->data();
  return locked([&](DsCamHeader& h) {
    uint64_t w = h.width;
    uint64_t rows = h.height;
    uint64_t stride = (3 * w + 3) & ~uint64_t{3};
    // A header rewritten to another size than this side opened is never copied.
    if (w != shared_->width || rows != shared_->height || h.imageOffset < kHeaderSize ||
        !image_fits(h, size) || destination.size() < stride * rows) {
      return false;
    }
    const uint8_t* image = base + h.imageOffset;
    for (uint64_t i = 0; i < rows; ++i) {
      std::memcpy(destination.data() + i * stride, image + (rows - 1 - i) * 3 * w, 3 * w);
    }
    frameCounter = h.frameCounter;
    return true;
  });
}

bool SharedFrameBuffer::waitForNewFrame(uint64_t lastFrame, float timeout) const {
  if (!isMapped()) return false;
  PreciseTimer timer;
  while (true) {
    if (!locked([](DsCamHeader& h) { return h.active != 0; })) return false;
    if (!shared_->first.alive()) return false;
    if (locked([](DsCamHeader& h) { return h.frameCounter; }) > lastFrame) return true;
    preciseSleep(0.001);
    if (timeout > 0 && timer.elapsed() >= timeout) return true;
  }
}

}  // namespace dscam
