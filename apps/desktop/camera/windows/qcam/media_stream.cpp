#include "media_stream.hpp"

#include <chrono>

namespace qcam {
namespace {

namespace com = tolvera::com;
using com::S_OK;

constexpr const char* kMakeType = "qcam::`anonymous-namespace'::MakeType";
constexpr const char* kCreateTypes = "qcam::CreateMediaTypes";
constexpr const char* kSetAttributes = "qcam::SetStreamAttributes";
constexpr const char* kInit = "qcam::MediaStream::RuntimeClassInitialize";
constexpr const char* kStart = "qcam::MediaStream::Start";
constexpr const char* kStop = "qcam::MediaStream::Stop";
constexpr const char* kRequest = "qcam::MediaStream::RequestSample";
constexpr const char* kMakeSample = "qcam::MediaStream::MakeSample";
constexpr const char* kFillBuffer = "qcam::MediaStream::FillBuffer";
constexpr const char* kSetState = "qcam::MediaStream::SetStreamState";
constexpr const char* kGetState = "qcam::MediaStream::GetStreamState";
constexpr const char* kBeginGet = "qcam::MediaStream::BeginGetEvent";
constexpr uint32_t kAllocatorSamples = 10;

HRESULT MakeType(const com::GUID& subtype, uint32_t width, uint32_t height,
                 ComPtr<mf::IMFMediaType>* out, const LogSink& log) {
  ComPtr<mf::IMFMediaType> t;
  bool nv12 = subtype == mf::MFVideoFormat_NV12;
  uint32_t stride = nv12 ? width : width * 4;
  uint32_t size = nv12 ? width * height * 3 / 2 : width * height * 4;
  QCAM_CHECK_AS(log, kMakeType, "MFCreateMediaType(&t)", mf::MFCreateMediaType(t.put()));
  QCAM_CHECK_AS(log, kMakeType, "t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)",
                t->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video));
  QCAM_CHECK_AS(log, kMakeType, "t->SetGUID(MF_MT_SUBTYPE, subtype)",
                t->SetGUID(mf::MF_MT_SUBTYPE, subtype));
  QCAM_CHECK_AS(log, kMakeType, "MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, width, height)",
                mf::MFSetAttributeSize(t.get(), mf::MF_MT_FRAME_SIZE, width, height));
  QCAM_CHECK_AS(log, kMakeType, "MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, kFps, 1)",
                mf::MFSetAttributeRatio(t.get(), mf::MF_MT_FRAME_RATE, kFps, 1));
  QCAM_CHECK_AS(log, kMakeType, "MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE_RANGE_MAX, kFps, 1)",
                mf::MFSetAttributeRatio(t.get(), mf::MF_MT_FRAME_RATE_RANGE_MAX, kFps, 1));
  QCAM_CHECK_AS(log, kMakeType, "MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE_RANGE_MIN, kFps, 1)",
                mf::MFSetAttributeRatio(t.get(), mf::MF_MT_FRAME_RATE_RANGE_MIN, kFps, 1));
  QCAM_CHECK_AS(log, kMakeType, "MFSetAttributeRatio(t.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1)",
                mf::MFSetAttributeRatio(t.get(), mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)",
                t->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE)",
                t->SetUINT32(mf::MF_MT_ALL_SAMPLES_INDEPENDENT, 1));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE)",
                t->SetUINT32(mf::MF_MT_FIXED_SIZE_SAMPLES, 1));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_DEFAULT_STRIDE, stride)",
                t->SetUINT32(mf::MF_MT_DEFAULT_STRIDE, stride));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_SAMPLE_SIZE, size)",
                t->SetUINT32(mf::MF_MT_SAMPLE_SIZE, size));
  QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_AVG_BITRATE, size * 8 * kFps)",
                t->SetUINT32(mf::MF_MT_AVG_BITRATE, size * 8 * kFps));
  if (nv12) {
    QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709)",
                  t->SetUINT32(mf::MF_MT_YUV_MATRIX, mf::MFVideoTransferMatrix_BT709));
    QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235)",
                  t->SetUINT32(mf::MF_MT_VIDEO_NOMINAL_RANGE, mf::MFNominalRange_16_235));
    QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709)",
                  t->SetUINT32(mf::MF_MT_VIDEO_PRIMARIES, mf::MFVideoPrimaries_BT709));
    QCAM_CHECK_AS(log, kMakeType, "t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709)",
                  t->SetUINT32(mf::MF_MT_TRANSFER_FUNCTION, mf::MFVideoTransFunc_709));
  }
  *out = std::move(t);
  return S_OK;
}

}  // namespace

HRESULT CreateMediaTypes(ComPtr<mf::IMFMediaType> (&types)[3], const LogSink& log) {
  QCAM_CHECK_AS(log, kCreateTypes, "MakeType(MFVideoFormat_NV12, 1280, 720, &types[0])",
                MakeType(mf::MFVideoFormat_NV12, 1280, 720, &types[0], log));
  QCAM_CHECK_AS(log, kCreateTypes, "MakeType(MFVideoFormat_NV12, 640, 360, &types[1])",
                MakeType(mf::MFVideoFormat_NV12, 640, 360, &types[1], log));
  QCAM_CHECK_AS(log, kCreateTypes, "MakeType(MFVideoFormat_RGB32, 1280, 720, &types[2])",
                MakeType(mf::MFVideoFormat_RGB32, 1280, 720, &types[2], log));
  return S_OK;
}

HRESULT SetStreamAttributes(mf::IMFAttributes* a, const LogSink& log) {
  QCAM_CHECK_AS(log, kSetAttributes,
                "a->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE)",
                a->SetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, mf::PINNAME_VIDEO_CAPTURE));
  QCAM_CHECK_AS(log, kSetAttributes, "a->SetUINT32(MF_DEVICESTREAM_STREAM_ID, kStreamId)",
                a->SetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, kStreamId));
  QCAM_CHECK_AS(log, kSetAttributes, "a->SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, 1)",
                a->SetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1));
  QCAM_CHECK_AS(
      log, kSetAttributes,
      "a->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, MFFrameSourceTypes_Color)",
      a->SetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, mf::MFFrameSourceTypes_Color));
  return S_OK;
}

MediaStream::MediaStream(RingEnv env) : env_(env), reader_(std::move(env)) {
  g_objectCount.fetch_add(1);
}

MediaStream::~MediaStream() {
  reader_.Close();
  current_type_.reset();
  active_.reset();
  provided_.reset();
  attributes_.reset();
  descriptor_.reset();
  queue_.reset();
  parent_.reset();
  g_objectCount.fetch_sub(1);
}

HRESULT MediaStream::RuntimeClassInitialize(mf::IMFMediaSourceEx* parent) {
  const LogSink& log = env_.log;
  parent_ = ComPtr<mf::IMFMediaSourceEx>::share(parent);
  QCAM_CHECK_AS(log, kInit, "MFCreateEventQueue(&queue_)", mf::MFCreateEventQueue(queue_.put()));
  QCAM_CHECK_AS(log, kInit, "MFCreateAttributes(&attributes_, 8)",
                mf::MFCreateAttributes(attributes_.put(), 8));
  QCAM_CHECK_AS(log, kInit, "SetStreamAttributes(attributes_.Get())",
                SetStreamAttributes(attributes_.get(), log));
  ComPtr<mf::IMFMediaType> types[3];
  HRESULT hr = CreateMediaTypes(types, log);
  if (hr >= 0) {
    mf::IMFMediaType* raw[3] = {types[0].get(), types[1].get(), types[2].get()};
    hr = mf::MFCreateStreamDescriptor(kStreamId, 3, raw, descriptor_.put());
  }
  QCAM_CHECK_TO(log, kInit, hr);
  ComPtr<mf::IMFMediaTypeHandler> handler;
  ComPtr<mf::IMFMediaType> first;
  QCAM_CHECK_AS(log, kInit, "descriptor_->GetMediaTypeHandler(&handler)",
                descriptor_->GetMediaTypeHandler(handler.put()));
  QCAM_CHECK_AS(log, kInit, "handler->GetMediaTypeByIndex(0, &first)",
                handler->GetMediaTypeByIndex(0, first.put()));
  QCAM_CHECK_AS(log, kInit, "handler->SetCurrentMediaType(first.Get())",
                handler->SetCurrentMediaType(first.get()));
  ComPtr<mf::IMFAttributes> sd_attributes;
  QCAM_CHECK_AS(log, kInit, "descriptor_.As(&sdAttributes)",
                descriptor_->QueryInterface(mf::iid::IMFAttributes,
                                            reinterpret_cast<void**>(sd_attributes.put())));
  QCAM_CHECK_AS(log, kInit, "SetStreamAttributes(sdAttributes.Get())",
                SetStreamAttributes(sd_attributes.get(), log));
  return S_OK;
}

HRESULT MediaStream::QueryInterface(const tolvera::com::IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (iid == com::iid::IUnknown || iid == mf::iid::IMFMediaStream2 ||
      iid == mf::iid::IMFMediaStream || iid == mf::iid::IMFMediaEventGenerator) {
    *out = static_cast<mf::IMFMediaStream2*>(this);
  } else if (iid == mf::iid::IKsControl) {
    *out = static_cast<mf::IKsControl*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t MediaStream::AddRef() {
  return refs_.add();
}

uint32_t MediaStream::Release() {
  uint32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT MediaStream::KsProperty(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}
HRESULT MediaStream::KsMethod(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}
HRESULT MediaStream::KsEvent(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}

HRESULT MediaStream::GetEvent(uint32_t flags, mf::IMFMediaEvent** event) {
  ComPtr<mf::IMFMediaEventQueue> queue;
  {
    std::lock_guard lock(lock_);
    if (shutdown_) return mf::MF_E_SHUTDOWN;
    queue = queue_;
  }
  // A blocking wait never holds the stream's lock.
  return queue->GetEvent(flags, event);
}

HRESULT MediaStream::BeginGetEvent(mf::IMFAsyncCallback* callback, tolvera::com::IUnknown* state) {
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kBeginGet);
    return mf::MF_E_SHUTDOWN;
  }
  return queue_->BeginGetEvent(callback, state);
}

HRESULT MediaStream::EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) {
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  return queue_->EndGetEvent(result, event);
}

HRESULT MediaStream::QueueEvent(uint32_t type, const tolvera::com::GUID& extended, HRESULT status,
                                const mf::PROPVARIANT* value) {
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  return queue_->QueueEventParamVar(type, extended, status, value);
}

HRESULT MediaStream::GetMediaSource(mf::IMFMediaSource** source) {
  if (source == nullptr) return com::E_POINTER;
  *source = nullptr;
  std::lock_guard lock(lock_);
  if (shutdown_ || !parent_) return mf::MF_E_SHUTDOWN;
  *source = parent_.get();
  parent_->AddRef();
  return S_OK;
}

HRESULT MediaStream::GetStreamDescriptor(mf::IMFStreamDescriptor** descriptor) {
  if (descriptor == nullptr) return com::E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  *descriptor = descriptor_.get();
  descriptor_->AddRef();
  return S_OK;
}

HRESULT MediaStream::Start(mf::IMFMediaType* type, const mf::PROPVARIANT& position) {
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kStart);
    return mf::MF_E_SHUTDOWN;
  }
  if (type == nullptr) return com::E_INVALIDARG;
  tolvera::com::GUID subtype{};
  uint32_t w = 0, h = 0;
  QCAM_CHECK_AS(env_.log, kStart, "type->GetGUID(MF_MT_SUBTYPE, &subtype)",
                type->GetGUID(mf::MF_MT_SUBTYPE, &subtype));
  QCAM_CHECK_AS(env_.log, kStart, "MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)",
                mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &w, &h));
  uint32_t fourcc = subtype == mf::MFVideoFormat_NV12    ? kFourccNv12
                    : subtype == mf::MFVideoFormat_RGB32 ? kFourccBgra
                                                         : 0;
  if (fourcc == 0 || w < 1 || w > 1280 || h < 1 || h > 720 || w % 2 != 0 || h % 2 != 0) {
    return mf::MF_E_INVALIDMEDIATYPE;
  }
  if (current_type_.get() != type) current_type_ = ComPtr<mf::IMFMediaType>::share(type);
  fourcc_ = fourcc, width_ = w, height_ = h;
  active_.reset();
  const char* kind = "no";
  if (provided_ && provided_->InitializeSampleAllocatorEx(kAllocatorSamples, kAllocatorSamples,
                                                          nullptr, type) >= 0) {
    active_ = provided_;
    kind = "provided";
  } else {
    ComPtr<mf::IMFVideoSampleAllocatorEx> own;
    if (mf::MFCreateVideoSampleAllocatorEx(mf::iid::IMFVideoSampleAllocatorEx,
                                           reinterpret_cast<void**>(own.put())) >= 0 &&
        own->InitializeSampleAllocatorEx(kAllocatorSamples, kAllocatorSamples, nullptr, type) >=
            0) {
      active_ = own;
      kind = "own";
    }
  }
  if (state_ == mf::MF_STREAM_STATE_RUNNING) reader_.EndStream();
  reader_.BeginStream(fourcc_, width_, height_, 3000);
  state_ = mf::MF_STREAM_STATE_RUNNING;
  LogTo(env_.log, "stream started (%s allocator)", kind);
  return queue_->QueueEventParamVar(mf::MEStreamStarted, tolvera::com::GUID_NULL, S_OK, &position);
}

HRESULT MediaStream::Stop() {
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kStop);
    return mf::MF_E_SHUTDOWN;
  }
  if (state_ == mf::MF_STREAM_STATE_RUNNING) reader_.EndStream();
  state_ = mf::MF_STREAM_STATE_STOPPED;
  if (active_) {
    active_->UninitializeSampleAllocator();
    active_.reset();
  }
  return queue_->QueueEventParamVar(mf::MEStreamStopped, tolvera::com::GUID_NULL, S_OK, nullptr);
}

HRESULT MediaStream::SetStreamState(uint32_t state) {
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kSetState);
    return mf::MF_E_SHUTDOWN;
  }
  if (state == mf::MF_STREAM_STATE_PAUSED) return mf::MF_E_INVALID_STATE_TRANSITION;
  if (state != mf::MF_STREAM_STATE_STOPPED && state != mf::MF_STREAM_STATE_RUNNING) {
    return com::E_INVALIDARG;
  }
  if (state == mf::MF_STREAM_STATE_RUNNING && state_ != state && fourcc_ != 0) {
    reader_.BeginStream(fourcc_, width_, height_, 3000);
  }
  if (state == mf::MF_STREAM_STATE_STOPPED && state_ != state) reader_.EndStream();
  state_ = state;
  return S_OK;
}

HRESULT MediaStream::GetStreamState(uint32_t* state) {
  if (state == nullptr) return com::E_POINTER;
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kGetState);
    return mf::MF_E_SHUTDOWN;
  }
  *state = state_;
  return S_OK;
}

int64_t MediaStream::SystemTime() const {
  auto since = env_.clock->now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since)
      .count();
}

HRESULT MediaStream::RequestSample(tolvera::com::IUnknown* token) {
  std::lock_guard lock(lock_);
  if (shutdown_) {
    QCAM_SHUTDOWN_RECORD(env_.log, kRequest);
    return mf::MF_E_SHUTDOWN;
  }
  if (state_ != mf::MF_STREAM_STATE_RUNNING || fourcc_ == 0) {
    return mf::MF_E_MEDIA_SOURCE_WRONGSTATE;
  }
  const LogSink& log = env_.log;
  ComPtr<mf::IMFSample> sample;
  ComPtr<mf::IMFMediaBuffer> buffer;
  QCAM_CHECK_AS(log, kRequest, "MakeSample(&sample)", MakeSample(sample.put()));
  QCAM_CHECK_AS(log, kRequest, "sample->GetBufferByIndex(0, &buffer)",
                sample->GetBufferByIndex(0, buffer.put()));
  QCAM_CHECK_AS(log, kRequest, "FillBuffer(buffer.Get())", FillBuffer(buffer.get()));
  QCAM_CHECK_AS(log, kRequest, "sample->SetSampleTime(MFGetSystemTime())",
                sample->SetSampleTime(SystemTime()));
  QCAM_CHECK_AS(log, kRequest, "sample->SetSampleDuration(kFrameDuration100ns)",
                sample->SetSampleDuration(kFrameDuration100ns));
  sample->SetUINT32(mf::MFSampleExtension_CleanPoint, 1);
  if (token != nullptr) {
    QCAM_CHECK_AS(log, kRequest, "sample->SetUnknown(MFSampleExtension_Token, token)",
                  sample->SetUnknown(mf::MFSampleExtension_Token, token));
  }
  return queue_->QueueEventParamUnk(mf::MEMediaSample, tolvera::com::GUID_NULL, S_OK, sample.get());
}

HRESULT MediaStream::MakeSample(mf::IMFSample** out) {
  ComPtr<mf::IMFSample> sample;
  if (active_ && active_->AllocateSample(sample.put()) >= 0) {
    *out = sample.detach();
    return S_OK;
  }
  ComPtr<mf::IMFMediaBuffer> buffer;
  uint32_t format = fourcc_ == kFourccNv12 ? kFourccNv12 : mf::D3DFMT_X8R8G8B8;
  if (mf::MFCreate2DMediaBuffer(width_, height_, format, false, buffer.put()) < 0) {
    QCAM_CHECK_AS(
        env_.log, kMakeSample,
        "MFCreateMemoryBuffer(qcam_frame_bytes(fourcc_, width_, height_), &buffer)",
        mf::MFCreateMemoryBuffer(qcam_frame_bytes(fourcc_, width_, height_), buffer.put()));
  }
  QCAM_CHECK_AS(env_.log, kMakeSample, "MFCreateSample(&sample)", mf::MFCreateSample(sample.put()));
  QCAM_CHECK_AS(env_.log, kMakeSample, "sample->AddBuffer(buffer.Get())",
                sample->AddBuffer(buffer.get()));
  *out = sample.detach();
  return S_OK;
}

PlaneSet MediaStream::Planes(uint8_t* scan0, int64_t pitch) const {
  PlaneSet p{fourcc_, width_, height_, scan0, pitch, nullptr, 0};
  if (fourcc_ == kFourccNv12) {
    p.plane1 = scan0 + static_cast<int64_t>(height_) * pitch;
    p.stride1 = pitch;
  }
  return p;
}

HRESULT MediaStream::Fill2D(mf::IMFMediaBuffer* buffer, bool* done) {
  *done = false;
  uint64_t row = fourcc_ == kFourccNv12 ? width_ : uint64_t{width_} * 4;
  uint64_t rows = fourcc_ == kFourccNv12 ? height_ + height_ / 2 : height_;
  ComPtr<mf::IMF2DBuffer2> b2;
  if (buffer->QueryInterface(mf::iid::IMF2DBuffer2, reinterpret_cast<void**>(b2.put())) >= 0) {
    uint8_t* scan0 = nullptr;
    uint8_t* start = nullptr;
    int32_t pitch = 0;
    uint32_t len = 0;
    QCAM_CHECK_AS(env_.log, kFillBuffer,
                  "b2->Lock2DSize(MF2DBuffer_LockFlags_Write, &scan0, &pitch, &start, &len)",
                  b2->Lock2DSize(mf::MF2DBuffer_LockFlags_Write, &scan0, &pitch, &start, &len));
    // The rows must lie inside what the buffer says it holds, whichever way they run.
    uint64_t reach = uint64_t(pitch < 0 ? -int64_t{pitch} : pitch) * (rows - 1) + row;
    uint64_t first = uint64_t(scan0 - start);
    bool fits = uint64_t(pitch < 0 ? -int64_t{pitch} : pitch) >= row &&
                (pitch >= 0 ? first + reach <= len : first + row <= len && first >= reach - row);
    if (fits) reader_.ReadFrame(Planes(scan0, pitch));
    b2->Unlock2D();
    *done = true;
    return fits ? S_OK : mf::MF_E_BUFFERTOOSMALL;
  }
  ComPtr<mf::IMF2DBuffer> b1;
  if (buffer->QueryInterface(mf::iid::IMF2DBuffer, reinterpret_cast<void**>(b1.put())) >= 0) {
    uint8_t* scan0 = nullptr;
    int32_t pitch = 0;
    QCAM_CHECK_AS(env_.log, kFillBuffer, "b1->Lock2D(&scan0, &pitch)", b1->Lock2D(&scan0, &pitch));
    reader_.ReadFrame(Planes(scan0, pitch));
    b1->Unlock2D();
    *done = true;
  }
  return S_OK;
}

HRESULT MediaStream::FillBuffer(mf::IMFMediaBuffer* buffer) {
  uint32_t bytes = qcam_frame_bytes(fourcc_, width_, height_);
  bool done = false;
  if (HRESULT hr = Fill2D(buffer, &done); hr < 0) return hr;
  if (!done) {
    uint8_t* p = nullptr;
    uint32_t max = 0;
    QCAM_CHECK_AS(env_.log, kFillBuffer, "buffer->Lock(&p, &max, nullptr)",
                  buffer->Lock(&p, &max, nullptr));
    if (max < bytes) {
      buffer->Unlock();
      return mf::MF_E_BUFFERTOOSMALL;
    }
    reader_.ReadFrame(Planes(p, fourcc_ == kFourccNv12 ? width_ : int64_t{width_} * 4));
    buffer->Unlock();
  }
  return buffer->SetCurrentLength(bytes);
}

HRESULT MediaStream::Shutdown() {
  std::lock_guard lock(lock_);
  if (shutdown_) return S_OK;
  shutdown_ = true;
  if (state_ == mf::MF_STREAM_STATE_RUNNING) reader_.EndStream();
  state_ = mf::MF_STREAM_STATE_STOPPED;
  queue_->Shutdown();
  if (active_) active_->UninitializeSampleAllocator();
  active_.reset();
  provided_.reset();
  parent_.reset();
  current_type_.reset();
  return S_OK;
}

void MediaStream::SetAllocator(tolvera::com::IUnknown* allocator) {
  std::lock_guard lock(lock_);
  provided_.reset();
  if (allocator != nullptr) {
    allocator->QueryInterface(mf::iid::IMFVideoSampleAllocatorEx,
                              reinterpret_cast<void**>(provided_.put()));
  }
}

ComPtr<mf::IMFAttributes> MediaStream::Attributes() {
  std::lock_guard lock(lock_);
  return attributes_;
}

}  // namespace qcam
