#pragma once
// The frame memory one sender shares with its receivers: a named mutex and a named mapping of
// a 24-byte header and one B, G, R image, plus two watchdog threads per side by which each
// side sees whether the other is still alive.
//
// Threads: an object is used by one thread at a time; its watchdogs run threads of their own.
// Every header or image access takes the named mutex once, never nested.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "platform/ipc.hpp"
#include "timing.hpp"

namespace dscam {

inline constexpr const char* kMutexName = "Tolvera Camera/NamedMutex";
inline constexpr const char* kMappingName = "Tolvera Camera/SharedMemory";
inline constexpr uint32_t kHeaderSize = 24;
inline constexpr double kWatchdogPeriod = 0.02;
inline constexpr double kMonitorTimeout = 0.5;

// Little-endian, at offset 0 of the mapping.
struct DsCamHeader {
  uint32_t imageOffset;
  uint16_t width;
  uint16_t height;
  float framerate;
  uint8_t active;
  uint8_t connection;
  uint8_t senderHeartbeat;
  uint8_t receiverHeartbeat;
  uint64_t frameCounter;
};
static_assert(sizeof(DsCamHeader) == kHeaderSize);

// A heartbeat runs an action every period; a monitor reads a value every period and is alive
// while the value changed within the time-out. The thread stops when the last copy goes.
class Watchdog {
 public:
  Watchdog() = default;
  static Watchdog createHeartbeat(double period, std::function<void()> action);
  static Watchdog createMonitor(double period, double timeout, std::function<uint8_t()> reader);
  bool alive() const { return state_ != nullptr && state_->alive.load() != 0; }
  void reset() { state_.reset(); }

 private:
  struct State {
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> alive{1};
    std::thread thread;
    ~State();
  };
  std::shared_ptr<State> state_;
};

// Valid dimensions: 1..16384 and a multiple of 4.
bool validDimension(int value);

class SharedFrameBuffer {
 public:
  // Sender side: creates the mapping, or is not mapped (bad size or rate, the mapping exists).
  static SharedFrameBuffer create(int width, int height, float framerate);
  // Receiver side: opens and validates the sender's mapping, or is not mapped.
  static SharedFrameBuffer open();

  void release();
  bool isMapped() const { return shared_ != nullptr; }
  bool isActive() const;
  uint32_t width() const;
  uint32_t height() const;
  float framerate() const;
  uint64_t frameCounter() const;
  bool isConnected() const;
  void deactivate();
  // Copies the sender's image (its own width x height x 3 bytes), then counts the frame.
  void writeFrame(const uint8_t* image);
  // Copies the image bottom-up into rows of (3 x width + 3) & ~3 bytes. False, copying
  // nothing, when the header's size is not the one this side opened or does not fit the
  // mapping or the destination.
  bool readFrameBottomUp(std::span<uint8_t> destination, uint64_t& frameCounter) const;
  bool waitForNewFrame(uint64_t lastFrame, float timeout) const;
  // The sender's own frame rate, as created.
  float senderFramerate() const { return shared_ != nullptr ? shared_->framerate : 0; }

 private:
  struct Shared {
    std::shared_ptr<tolvera::platform::NamedMutex> mutex;
    std::shared_ptr<tolvera::platform::SharedMemory> mapping;
    Watchdog first;
    Watchdog second;
    uint32_t width = 0;  // the sender's own size and rate
    uint32_t height = 0;
    float framerate = 0;
  };
  DsCamHeader* header() const { return reinterpret_cast<DsCamHeader*>(shared_->mapping->data()); }
  template <class F>
  auto locked(F&& body) const {
    tolvera::platform::NamedMutexLock lock(*shared_->mutex);
    return body(*header());
  }
  std::shared_ptr<tolvera::platform::NamedMutex> mutex_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dscam
