#pragma once
// The video source filter a video application gets when it picks the camera, with its one
// output pin. The pin delivers bottom-up RGB24 frames read from the shared frame buffer; when
// the sender goes away it keeps delivering the last frame darkened to a quarter until a sender
// of the same size comes back. The size and rate are fixed when the filter is made: without a
// sender then, it has no format at all.
//
// Threads: the host's streaming thread runs FillBuffer; application threads call the
// configuration and property methods; quality messages come on the downstream thread. Lock
// order: the filter's base lock, then the state lock, then the pin lock; waits and copies on
// the shared memory happen outside all three, under the buffer's named mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com.hpp"
#include "platform/media.hpp"
#include "shared_frame_buffer.hpp"

namespace dscam {

using tolvera::com::HRESULT;
using tolvera::com::IID;

inline constexpr const char* kPinName = "Tolvera Camera Stream";

// Live filters plus outstanding server locks: the library may be unloaded at 0.
std::atomic<int32_t>& ServerCount();

// The one media type for a width, height and rate (a rate of 0 or less counts as 60): RGB24,
// bottom-up, rows padded to 4 bytes. `format` receives the 88-byte format block.
void FillMediaType(int width, int height, float framerate, tolvera::media::AM_MEDIA_TYPE& type,
                   tolvera::media::VIDEOINFOHEADER& format);

class DsCam;

class DsCamStream final : public tolvera::media::IKsPropertySet,
                          public tolvera::media::IAMStreamConfig {
 public:
  explicit DsCamStream(DsCam& filter);

  // IUnknown, on the whole filter.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // The streaming side.
  HRESULT GetMediaType(tolvera::media::AM_MEDIA_TYPE* type);
  HRESULT DecideBufferSize(tolvera::media::IMemAllocator* allocator,
                           tolvera::media::ALLOCATOR_PROPERTIES* request);
  HRESULT OnThreadCreate();
  HRESULT Notify(const tolvera::media::Quality& quality);
  HRESULT FillBuffer(tolvera::media::IMediaSample* sample);

  // IKsPropertySet: the pin category, read only.
  HRESULT Set(const tolvera::com::GUID& set, uint32_t id, void* instance, uint32_t instance_size,
              void* data, uint32_t data_size) override;
  HRESULT Get(const tolvera::com::GUID& set, uint32_t id, void* instance, uint32_t instance_size,
              void* data, uint32_t data_size, uint32_t* returned) override;
  HRESULT QuerySupported(const tolvera::com::GUID& set, uint32_t id, uint32_t* support) override;

  // IAMStreamConfig, passed on to the filter's.
  HRESULT SetFormat(tolvera::media::AM_MEDIA_TYPE* type) override;
  HRESULT GetFormat(tolvera::media::AM_MEDIA_TYPE** type) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, tolvera::media::AM_MEDIA_TYPE** type, uint8_t* caps) override;

  int interval_ms() const;

 private:
  uint32_t Stride() const { return (3 * static_cast<uint32_t>(width_) + 3) & ~3u; }
  // Delivers the kept frame after the sender went away.
  void FillDetached(uint8_t* data, uint64_t size);
  void FillLive(SharedFrameBuffer buffer, uint8_t* data, uint64_t size);

  DsCam& filter_;
  const bool valid_;
  const int width_, height_;
  uint64_t last_frame_ = 0;
  std::vector<uint8_t> kept_;
  mutable std::mutex pin_lock_;
  int64_t next_start_ = 0;
  int interval_ms_ = 10;
};

class DsCam final : public tolvera::media::IAMStreamConfig {
 public:
  // Opens the sender's buffer; without one the filter is made but has no format.
  DsCam();
  ~DsCam();
  DsCam(const DsCam&) = delete;
  DsCam& operator=(const DsCam&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT SetFormat(tolvera::media::AM_MEDIA_TYPE* type) override;
  HRESULT GetFormat(tolvera::media::AM_MEDIA_TYPE** type) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, tolvera::media::AM_MEDIA_TYPE** type, uint8_t* caps) override;

  DsCamStream& pin() { return *pin_; }
  bool valid() const { return valid_; }
  int width() const { return width_; }
  int height() const { return height_; }
  float framerate() const { return framerate_; }

 private:
  friend class DsCamStream;
  // A new media type of the task allocator, or null when it cannot be had.
  tolvera::media::AM_MEDIA_TYPE* NewMediaType() const;

  tolvera::com::RefCount refs_;
  std::mutex base_lock_;   // the host's filter lock, for buffer negotiation
  std::mutex state_lock_;  // the buffer's replacement and release
  SharedFrameBuffer buffer_;
  bool valid_ = false;
  int width_ = 0, height_ = 0;
  float framerate_ = 0;
  std::unique_ptr<DsCamStream> pin_;
};

}  // namespace dscam
