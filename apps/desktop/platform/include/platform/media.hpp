#pragma once
// The subset of the video capture interfaces the camera libraries are written against: the
// media type and format blocks a video source describes itself with, the sample and allocator
// it fills, and the stream-configuration and property-set interfaces a video application
// asks. Portable and header-only, with an in-memory sample and allocator, so the libraries'
// logic runs and is tested on any system; the graph that drives a source (pin connection, the
// streaming thread) is the host's.
//
// Layouts follow the public definitions (little-endian, natural alignment): a format block
// is 88 bytes, a capability block 128.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/com.hpp"

namespace tolvera::media {

using com::GUID;
using com::HRESULT;
using com::IUnknown;
using REFERENCE_TIME = int64_t;  // 100-ns units

struct RECT {
  int32_t left, top, right, bottom;
};
struct SIZE {
  int32_t cx, cy;
};

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // positive: bottom-up rows
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
inline constexpr uint32_t BI_RGB = 0;

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  uint32_t dwBitRate;
  uint32_t dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  int32_t bFixedSizeSamples;
  int32_t bTemporalCompression;
  uint32_t lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  uint32_t cbFormat;
  uint8_t* pbFormat;
};

struct VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  uint32_t VideoStandard;
  SIZE InputSize, MinCroppingSize, MaxCroppingSize;
  int32_t CropGranularityX, CropGranularityY, CropAlignX, CropAlignY;
  SIZE MinOutputSize, MaxOutputSize;
  int32_t OutputGranularityX, OutputGranularityY;
  int32_t StretchTapsX, StretchTapsY, ShrinkTapsX, ShrinkTapsY;
  int64_t MinFrameInterval, MaxFrameInterval;
  int32_t MinBitsPerSecond, MaxBitsPerSecond;
};
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

// The task allocator that media types and their format blocks come from.
inline void* CoTaskMemAlloc(size_t bytes) {
  return std::malloc(bytes);
}
inline void CoTaskMemFree(void* p) {
  std::free(p);
}
// Frees a media type made with CoTaskMemAlloc, format block included.
inline void DeleteMediaType(AM_MEDIA_TYPE* type) {
  if (type == nullptr) return;
  CoTaskMemFree(type->pbFormat);
  CoTaskMemFree(type);
}

inline constexpr GUID MEDIATYPE_Video{
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_RGB24{
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID FORMAT_VideoInfo{
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID AMPROPSETID_Pin{
    0x9B00F101, 0x1567, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr GUID PIN_CATEGORY_CAPTURE{
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID IID_IAMStreamConfig{
    0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID IID_IKsPropertySet{
    0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};

inline constexpr uint32_t AMPROPERTY_PIN_CATEGORY = 0;
inline constexpr uint32_t KSPROPERTY_SUPPORT_GET = 1;
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = com::hr(0x80070490);
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = com::hr(0x80070492);

class IAMStreamConfig : public IUnknown {
 public:
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, uint8_t* caps) = 0;

 protected:
  ~IAMStreamConfig() = default;
};

class IKsPropertySet : public IUnknown {
 public:
  virtual HRESULT Set(const GUID& set, uint32_t id, void* instance, uint32_t instance_size,
                      void* data, uint32_t data_size) = 0;
  virtual HRESULT Get(const GUID& set, uint32_t id, void* instance, uint32_t instance_size,
                      void* data, uint32_t data_size, uint32_t* returned) = 0;
  virtual HRESULT QuerySupported(const GUID& set, uint32_t id, uint32_t* support) = 0;

 protected:
  ~IKsPropertySet() = default;
};

// One buffer a source fills and stamps.
class IMediaSample {
 public:
  virtual ~IMediaSample() = default;
  virtual HRESULT GetPointer(uint8_t** data) = 0;
  virtual int32_t GetSize() = 0;
  virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT SetSyncPoint(bool sync) = 0;
};

struct ALLOCATOR_PROPERTIES {
  int32_t cBuffers, cbBuffer, cbAlign, cbPrefix;
};
class IMemAllocator {
 public:
  virtual ~IMemAllocator() = default;
  virtual HRESULT SetProperties(const ALLOCATOR_PROPERTIES* request,
                                ALLOCATOR_PROPERTIES* actual) = 0;
};

// A downstream filter's request to go slower (Proportion < 1000) or faster, and its lateness.
struct Quality {
  int32_t Type;
  int32_t Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

// In memory: a sample of a fixed size that keeps what was stamped on it.
class MemorySample final : public IMediaSample {
 public:
  explicit MemorySample(size_t size) : bytes(size, 0xCD) {}
  HRESULT GetPointer(uint8_t** data) override {
    if (data == nullptr) return com::E_POINTER;
    *data = bytes.data();
    return com::S_OK;
  }
  int32_t GetSize() override { return static_cast<int32_t>(bytes.size()); }
  HRESULT SetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    start = s != nullptr ? *s : -1;
    end = e != nullptr ? *e : -1;
    return com::S_OK;
  }
  HRESULT SetSyncPoint(bool sync) override {
    sync_point = sync;
    return com::S_OK;
  }
  std::vector<uint8_t> bytes;
  REFERENCE_TIME start = -1, end = -1;
  bool sync_point = false;
};

// In memory: grants what is asked up to a limit of bytes per buffer.
class MemoryAllocator final : public IMemAllocator {
 public:
  explicit MemoryAllocator(int32_t limit = INT32_MAX, HRESULT answer = com::S_OK)
      : limit_(limit), answer_(answer) {}
  HRESULT SetProperties(const ALLOCATOR_PROPERTIES* request,
                        ALLOCATOR_PROPERTIES* actual) override {
    if (request == nullptr || actual == nullptr) return com::E_POINTER;
    asked = *request;
    *actual = *request;
    if (actual->cbBuffer > limit_) actual->cbBuffer = limit_;
    return answer_;
  }
  ALLOCATOR_PROPERTIES asked{};

 private:
  int32_t limit_;
  HRESULT answer_;
};

}  // namespace tolvera::media
