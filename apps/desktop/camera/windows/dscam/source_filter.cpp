#include "source_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace dscam {
namespace {

namespace media = tolvera::media;
namespace com = tolvera::com;

constexpr float kTwoTo31 = 2147483648.0f;

int64_t avg_time_per_frame(float framerate) {
  float units = std::round(10000000.0f / framerate);
  return units >= kTwoTo31 ? int64_t{1} << 31 : static_cast<int64_t>(units);
}

uint32_t bit_rate(int width, int height, float framerate) {
  float bits = static_cast<float>(width) * static_cast<float>(height) * 24.0f * framerate;
  return bits >= kTwoTo31 ? 0x80000000u : static_cast<uint32_t>(bits);
}

}  // namespace

std::atomic<int32_t>& ServerCount() {
  static std::atomic<int32_t> count{0};
  return count;
}

void FillMediaType(int width, int height, float framerate, media::AM_MEDIA_TYPE& type,
                   media::VIDEOINFOHEADER& format) {
  if (!(framerate > 0)) framerate = 60;
  uint32_t stride = (3 * static_cast<uint32_t>(width) + 3) & ~3u;
  std::memset(&format, 0, sizeof format);
  format.dwBitRate = bit_rate(width, height, framerate);
  format.AvgTimePerFrame = avg_time_per_frame(framerate);
  format.bmiHeader.biSize = sizeof(media::BITMAPINFOHEADER);
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 24;
  format.bmiHeader.biCompression = media::BI_RGB;
  format.bmiHeader.biSizeImage = stride * static_cast<uint32_t>(height);
  type.majortype = media::MEDIATYPE_Video;
  type.subtype = media::MEDIASUBTYPE_RGB24;
  type.bFixedSizeSamples = 1;
  type.bTemporalCompression = 0;
  type.lSampleSize = format.bmiHeader.biSizeImage;
  type.formattype = media::FORMAT_VideoInfo;
  type.pUnk = nullptr;
  type.cbFormat = sizeof format;
}

// The filter.

DsCam::DsCam() : buffer_(SharedFrameBuffer::open()) {
  ServerCount().fetch_add(1);
  valid_ = buffer_.isMapped();
  width_ = static_cast<int>(buffer_.width());
  height_ = static_cast<int>(buffer_.height());
  framerate_ = buffer_.framerate();
  pin_ = std::make_unique<DsCamStream>(*this);
}

DsCam::~DsCam() {
  pin_.reset();
  buffer_.release();
  ServerCount().fetch_sub(1);
}

HRESULT DsCam::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (iid == com::iid::IUnknown || iid == media::IID_IAMStreamConfig) {
    *out = static_cast<media::IAMStreamConfig*>(this);
    AddRef();
    return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

uint32_t DsCam::AddRef() {
  return refs_.add();
}

uint32_t DsCam::Release() {
  uint32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

media::AM_MEDIA_TYPE* DsCam::NewMediaType() const {
  auto* type =
      static_cast<media::AM_MEDIA_TYPE*>(media::CoTaskMemAlloc(sizeof(media::AM_MEDIA_TYPE)));
  auto* format =
      static_cast<media::VIDEOINFOHEADER*>(media::CoTaskMemAlloc(sizeof(media::VIDEOINFOHEADER)));
  if (type == nullptr || format == nullptr) {
    media::CoTaskMemFree(type);
    media::CoTaskMemFree(format);
    return nullptr;
  }
  FillMediaType(width_, height_, framerate_, *type, *format);
  type->pbFormat = reinterpret_cast<uint8_t*>(format);
  return type;
}

HRESULT DsCam::GetFormat(media::AM_MEDIA_TYPE** type) {
  if (type == nullptr) return com::E_POINTER;
  if (!valid_) return com::E_FAIL;
  *type = NewMediaType();
  return *type != nullptr ? com::S_OK : com::E_OUTOFMEMORY;
}

HRESULT DsCam::GetNumberOfCapabilities(int* count, int* size) {
  if (count == nullptr || size == nullptr) return com::E_POINTER;
  if (!valid_) return com::E_FAIL;
  *count = 1;
  *size = sizeof(media::VIDEO_STREAM_CONFIG_CAPS);
  return com::S_OK;
}

HRESULT DsCam::GetStreamCaps(int index, media::AM_MEDIA_TYPE** type, uint8_t* caps) {
  if (type == nullptr || caps == nullptr) return com::E_POINTER;
  if (!valid_) return com::E_FAIL;
  if (index >= 1) return com::S_FALSE;
  *type = NewMediaType();
  if (*type == nullptr) return com::E_OUTOFMEMORY;
  const auto* format = reinterpret_cast<const media::VIDEOINFOHEADER*>((*type)->pbFormat);
  media::VIDEO_STREAM_CONFIG_CAPS c{};
  c.guid = media::FORMAT_VideoInfo;
  media::SIZE size{width_, height_};
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = size;
  c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  c.MinFrameInterval = c.MaxFrameInterval = format->AvgTimePerFrame;
  c.MinBitsPerSecond = c.MaxBitsPerSecond = static_cast<int32_t>(format->dwBitRate);
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

HRESULT DsCam::SetFormat(media::AM_MEDIA_TYPE* type) {
  if (type == nullptr) return com::E_POINTER;
  if (!valid_) return com::E_FAIL;
  if (type->majortype != media::MEDIATYPE_Video || type->subtype != media::MEDIASUBTYPE_RGB24) {
    return com::E_FAIL;
  }
  if (type->formattype != media::FORMAT_VideoInfo || type->pbFormat == nullptr) return com::S_OK;
  // The caller's block is read only as far as it says it reaches.
  if (type->cbFormat < sizeof(media::VIDEOINFOHEADER)) return com::E_FAIL;
  media::VIDEOINFOHEADER format;
  std::memcpy(&format, type->pbFormat, sizeof format);
  const auto& bmi = format.bmiHeader;
  bool same = bmi.biWidth == width_ && bmi.biHeight == height_ && bmi.biBitCount == 24 &&
              bmi.biCompression == media::BI_RGB;
  return same ? com::S_OK : com::E_FAIL;
}

// The pin.

DsCamStream::DsCamStream(DsCam& filter)
    : filter_(filter), valid_(filter.valid_), width_(filter.width_), height_(filter.height_) {}

HRESULT DsCamStream::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (iid == media::IID_IKsPropertySet || iid == com::iid::IUnknown) {
    *out = static_cast<media::IKsPropertySet*>(this);
  } else if (iid == media::IID_IAMStreamConfig) {
    *out = static_cast<media::IAMStreamConfig*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  AddRef();
  return com::S_OK;
}

uint32_t DsCamStream::AddRef() {
  return filter_.AddRef();
}
uint32_t DsCamStream::Release() {
  return filter_.Release();
}

HRESULT DsCamStream::SetFormat(media::AM_MEDIA_TYPE* type) {
  return filter_.SetFormat(type);
}
HRESULT DsCamStream::GetFormat(media::AM_MEDIA_TYPE** type) {
  return filter_.GetFormat(type);
}
HRESULT DsCamStream::GetNumberOfCapabilities(int* count, int* size) {
  return filter_.GetNumberOfCapabilities(count, size);
}
HRESULT DsCamStream::GetStreamCaps(int index, media::AM_MEDIA_TYPE** type, uint8_t* caps) {
  return filter_.GetStreamCaps(index, type, caps);
}

HRESULT DsCamStream::GetMediaType(media::AM_MEDIA_TYPE* type) {
  if (type == nullptr) return com::E_POINTER;
  if (!valid_) return com::E_FAIL;
  auto* format =
      static_cast<media::VIDEOINFOHEADER*>(media::CoTaskMemAlloc(sizeof(media::VIDEOINFOHEADER)));
  if (format == nullptr) return com::E_OUTOFMEMORY;
  FillMediaType(width_, height_, filter_.framerate_, *type, *format);
  type->pbFormat = reinterpret_cast<uint8_t*>(format);
  return com::S_OK;
}

HRESULT DsCamStream::DecideBufferSize(media::IMemAllocator* allocator,
                                      media::ALLOCATOR_PROPERTIES* request) {
  if (allocator == nullptr || request == nullptr) return com::E_POINTER;
  std::lock_guard lock(filter_.base_lock_);
  request->cBuffers = 1;
  request->cbBuffer = static_cast<int32_t>(Stride() * static_cast<uint32_t>(height_));
  media::ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (hr < 0) return hr;
  return actual.cbBuffer < request->cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT DsCamStream::OnThreadCreate() {
  std::lock_guard lock(pin_lock_);
  next_start_ = 0;
  float f = filter_.framerate_;
  if (!(f > 0)) f = 60;
  interval_ms_ = static_cast<int>(std::round(1000.0f / std::min(1000.0f, std::max(1.0f, f))));
  return com::S_OK;
}

HRESULT DsCamStream::Notify(const media::Quality& quality) {
  std::lock_guard lock(pin_lock_);
  int64_t proportion = std::max<int64_t>(quality.Proportion, 1);
  int64_t interval = int64_t{interval_ms_} * 1000 / proportion;
  interval_ms_ = static_cast<int>(std::clamp<int64_t>(interval, 1, 1000));
  if (quality.Late > 0) next_start_ += quality.Late;
  return com::S_OK;
}

int DsCamStream::interval_ms() const {
  std::lock_guard lock(pin_lock_);
  return interval_ms_;
}

HRESULT DsCamStream::Set(const tolvera::com::GUID&, uint32_t, void*, uint32_t, void*, uint32_t) {
  return com::E_NOTIMPL;
}

HRESULT DsCamStream::Get(const tolvera::com::GUID& set, uint32_t id, void*, uint32_t, void* data,
                         uint32_t data_size, uint32_t* returned) {
  if (set != media::AMPROPSETID_Pin) return media::E_PROP_SET_UNSUPPORTED;
  if (id != media::AMPROPERTY_PIN_CATEGORY) return media::E_PROP_ID_UNSUPPORTED;
  if (data == nullptr && returned == nullptr) return com::E_POINTER;
  if (returned != nullptr) *returned = sizeof(tolvera::com::GUID);
  if (data == nullptr) return com::S_OK;
  if (data_size < sizeof(tolvera::com::GUID)) return com::E_UNEXPECTED;
  std::memcpy(data, &media::PIN_CATEGORY_CAPTURE, sizeof(tolvera::com::GUID));
  return com::S_OK;
}

HRESULT DsCamStream::QuerySupported(const tolvera::com::GUID& set, uint32_t id, uint32_t* support) {
  if (set != media::AMPROPSETID_Pin) return media::E_PROP_SET_UNSUPPORTED;
  if (id != media::AMPROPERTY_PIN_CATEGORY) return media::E_PROP_ID_UNSUPPORTED;
  if (support != nullptr) *support = media::KSPROPERTY_SUPPORT_GET;
  return com::S_OK;
}

void DsCamStream::FillLive(SharedFrameBuffer buffer, uint8_t* data, uint64_t size) {
  bool fresh = buffer.waitForNewFrame(last_frame_, 0.5f);
  buffer.readFrameBottomUp(std::span<uint8_t>(data, size), last_frame_);
  if (fresh) return;
  // The sender is gone: let the mapping go so that a new sender can make it, and keep the
  // last picture at a quarter of its brightness.
  {
    std::lock_guard lock(filter_.state_lock_);
    filter_.buffer_.release();
  }
  buffer.release();
  uint64_t image = std::min<uint64_t>(size, uint64_t{Stride()} * static_cast<uint32_t>(height_));
  for (uint64_t i = 0; i < image; ++i) data[i] >>= 2;
  kept_.assign(data, data + image);
}

void DsCamStream::FillDetached(uint8_t* data, uint64_t size) {
  last_frame_ = 0;
  preciseSleep(0.1);
  // Nothing kept yet (or no format at all): the sample stays black.
  if (!kept_.empty()) std::memcpy(data, kept_.data(), std::min<uint64_t>(size, kept_.size()));
}

HRESULT DsCamStream::FillBuffer(media::IMediaSample* sample) {
  if (sample == nullptr) return com::E_POINTER;
  uint8_t* data = nullptr;
  if (sample->GetPointer(&data) < 0 || data == nullptr) return com::E_POINTER;
  uint64_t size = static_cast<uint64_t>(std::max(sample->GetSize(), 0));
  std::memset(data, 0, size);
  SharedFrameBuffer live;
  if (valid_) {
    std::lock_guard lock(filter_.state_lock_);
    if (!filter_.buffer_.isMapped()) {
      SharedFrameBuffer again = SharedFrameBuffer::open();
      if (again.isMapped() && again.isActive() && again.width() == uint32_t(width_) &&
          again.height() == uint32_t(height_)) {
        filter_.buffer_ = again;
      }
    }
    if (filter_.buffer_.isMapped()) live = filter_.buffer_;
  }
  if (live.isMapped()) {
    FillLive(std::move(live), data, size);
  } else {
    FillDetached(data, size);
  }
  std::lock_guard lock(pin_lock_);
  media::REFERENCE_TIME start = next_start_;
  next_start_ += int64_t{interval_ms_} * 10000;
  media::REFERENCE_TIME end = next_start_;
  sample->SetTime(&start, &end);
  sample->SetSyncPoint(true);
  return com::S_OK;
}

}  // namespace dscam
