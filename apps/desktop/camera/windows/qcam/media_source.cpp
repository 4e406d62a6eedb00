#include "media_source.hpp"

#include <new>

namespace qcam {
namespace {

namespace com = tolvera::com;
using com::S_OK;

constexpr const char* kInit = "qcam::MediaSource::RuntimeClassInitialize";
constexpr const char* kStart = "qcam::MediaSource::Start";

}  // namespace

MediaSource::MediaSource(RingEnv env) : env_(std::move(env)) {
  g_objectCount.fetch_add(1);
}

MediaSource::~MediaSource() {
  stream_.reset();
  pd_.reset();
  attributes_.reset();
  queue_.reset();
  g_objectCount.fetch_sub(1);
}

HRESULT MediaSource::RuntimeClassInitialize(mf::IMFAttributes* activation) {
  const LogSink& log = env_.log;
  QCAM_CHECK_AS(log, kInit, "MFCreateEventQueue(&queue_)", mf::MFCreateEventQueue(queue_.put()));
  QCAM_CHECK_AS(log, kInit, "MFCreateAttributes(&attributes_, 8)",
                mf::MFCreateAttributes(attributes_.put(), 8));
  if (activation != nullptr) activation->CopyAllItems(attributes_.get());
  auto* stream = new (std::nothrow) MediaStream(env_);
  QCAM_CHECK_AS(log, kInit, "MakeAndInitialize<MediaStream>(&stream_, this)",
                stream == nullptr ? com::E_OUTOFMEMORY : S_OK);
  auto held = ComPtr<MediaStream>::adopt(stream);
  QCAM_CHECK_AS(log, kInit, "MakeAndInitialize<MediaStream>(&stream_, this)",
                held->RuntimeClassInitialize(this));
  stream_ = std::move(held);
  ComPtr<mf::IMFStreamDescriptor> sd;
  QCAM_CHECK_AS(log, kInit, "stream_->GetStreamDescriptor(&sd)",
                stream_->GetStreamDescriptor(sd.put()));
  mf::IMFStreamDescriptor* list[1] = {sd.get()};
  QCAM_CHECK_AS(log, kInit, "MFCreatePresentationDescriptor(1, sds, &pd_)",
                mf::MFCreatePresentationDescriptor(1, list, pd_.put()));
  QCAM_CHECK_AS(log, kInit, "pd_->SelectStream(0)", pd_->SelectStream(0));
  LogTo(log, "media source created (version %u)", kSourceVersion);
  return S_OK;
}

HRESULT MediaSource::QueryInterface(const tolvera::com::IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (iid == com::iid::IUnknown || iid == mf::iid::IMFMediaSourceEx ||
      iid == mf::iid::IMFMediaSource || iid == mf::iid::IMFMediaEventGenerator) {
    *out = static_cast<mf::IMFMediaSourceEx*>(this);
  } else if (iid == mf::iid::IMFGetService) {
    *out = static_cast<mf::IMFGetService*>(this);
  } else if (iid == mf::iid::IKsControl) {
    *out = static_cast<mf::IKsControl*>(this);
  } else if (iid == mf::iid::IMFSampleAllocatorControl) {
    *out = static_cast<mf::IMFSampleAllocatorControl*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t MediaSource::AddRef() {
  return refs_.add();
}

uint32_t MediaSource::Release() {
  uint32_t left = refs_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT MediaSource::GetEvent(uint32_t flags, mf::IMFMediaEvent** event) {
  ComPtr<mf::IMFMediaEventQueue> queue;
  {
    std::lock_guard lock(lock_);
    if (shutdown_) return mf::MF_E_SHUTDOWN;
    queue = queue_;
  }
  return queue->GetEvent(flags, event);
}

#define QCAM_SOURCE_SHUTDOWN(where)        \
  if (shutdown_) {                         \
    QCAM_SHUTDOWN_RECORD(env_.log, where); \
    return mf::MF_E_SHUTDOWN;              \
  }

HRESULT MediaSource::BeginGetEvent(mf::IMFAsyncCallback* callback, tolvera::com::IUnknown* state) {
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::BeginGetEvent");
  return queue_->BeginGetEvent(callback, state);
}

HRESULT MediaSource::EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) {
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  return queue_->EndGetEvent(result, event);
}

HRESULT MediaSource::QueueEvent(uint32_t type, const tolvera::com::GUID& extended, HRESULT status,
                                const mf::PROPVARIANT* value) {
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  return queue_->QueueEventParamVar(type, extended, status, value);
}

HRESULT MediaSource::GetCharacteristics(uint32_t* characteristics) {
  if (characteristics == nullptr) return com::E_POINTER;
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::GetCharacteristics");
  *characteristics = mf::MFMEDIASOURCE_IS_LIVE;
  return S_OK;
}

HRESULT MediaSource::CreatePresentationDescriptor(mf::IMFPresentationDescriptor** descriptor) {
  if (descriptor == nullptr) return com::E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::CreatePresentationDescriptor");
  return pd_->Clone(descriptor);
}

bool MediaSource::StreamRunning() const {
  uint32_t state = 0;
  return stream_ && stream_->GetStreamState(&state) >= 0 && state == mf::MF_STREAM_STATE_RUNNING;
}

HRESULT MediaSource::Start(mf::IMFPresentationDescriptor* descriptor,
                           const tolvera::com::GUID* time_format,
                           const mf::PROPVARIANT* start_position) {
  if (descriptor == nullptr) return com::E_INVALIDARG;
  if (time_format != nullptr && *time_format != tolvera::com::GUID_NULL) {
    return mf::MF_E_UNSUPPORTED_TIME_FORMAT;
  }
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN(kStart);
  return StartLocked(descriptor, start_position != nullptr ? *start_position : mf::PROPVARIANT{});
}

HRESULT MediaSource::StartLocked(mf::IMFPresentationDescriptor* descriptor,
                                 const mf::PROPVARIANT& position) {
  const LogSink& log = env_.log;
  uint32_t count = 0;
  QCAM_CHECK_AS(log, kStart, "pd->GetStreamDescriptorCount(&count)",
                descriptor->GetStreamDescriptorCount(&count));
  if (count != 1) return com::E_INVALIDARG;
  bool selected = false;
  ComPtr<mf::IMFStreamDescriptor> sd;
  QCAM_CHECK_AS(log, kStart, "pd->GetStreamDescriptorByIndex(0, &selected, &sd)",
                descriptor->GetStreamDescriptorByIndex(0, &selected, sd.put()));
  uint32_t id = 0;
  QCAM_CHECK_AS(log, kStart, "sd->GetStreamIdentifier(&id)", sd->GetStreamIdentifier(&id));
  if (id != kStreamId) return mf::MF_E_INVALIDSTREAMNUMBER;
  if (!selected) {
    if (StreamRunning()) stream_->Stop();
    pd_->DeselectStream(0);
  } else {
    ComPtr<mf::IMFMediaTypeHandler> handler;
    ComPtr<mf::IMFMediaType> type;
    QCAM_CHECK_AS(log, kStart, "sd->GetMediaTypeHandler(&handler)",
                  sd->GetMediaTypeHandler(handler.put()));
    QCAM_CHECK_AS(log, kStart, "handler->GetCurrentMediaType(&type)",
                  handler->GetCurrentMediaType(type.put()));
    uint32_t event = StreamRunning() || started_ ? mf::MEUpdatedStream : mf::MENewStream;
    QCAM_CHECK_AS(log, kStart, "queue_->QueueEventParamUnk(event, GUID_NULL, S_OK, stream)",
                  queue_->QueueEventParamUnk(event, tolvera::com::GUID_NULL, S_OK,
                                             static_cast<mf::IMFMediaStream2*>(stream_.get())));
    QCAM_CHECK_AS(log, kStart, "stream_->Start(type.Get(), position)",
                  stream_->Start(type.get(), position));
    started_ = true;
    pd_->SelectStream(0);
  }
  return queue_->QueueEventParamVar(mf::MESourceStarted, tolvera::com::GUID_NULL, S_OK, &position);
}

HRESULT MediaSource::Stop() {
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::Stop");
  if (StreamRunning()) stream_->Stop();
  return queue_->QueueEventParamVar(mf::MESourceStopped, tolvera::com::GUID_NULL, S_OK, nullptr);
}

HRESULT MediaSource::Pause() {
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::Pause");
  return mf::MF_E_INVALID_STATE_TRANSITION;
}

HRESULT MediaSource::Shutdown() {
  std::lock_guard lock(lock_);
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  shutdown_ = true;
  queue_->Shutdown();
  if (stream_) stream_->Shutdown();
  stream_.reset();
  LogTo(env_.log, "media source shut down");
  return S_OK;
}

HRESULT MediaSource::GetSourceAttributes(mf::IMFAttributes** attributes) {
  if (attributes == nullptr) return com::E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::GetSourceAttributes");
  *attributes = attributes_.get();
  attributes_->AddRef();
  return S_OK;
}

HRESULT MediaSource::GetStreamAttributes(uint32_t stream_id, mf::IMFAttributes** attributes) {
  if (attributes == nullptr) return com::E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::GetStreamAttributes");
  if (stream_id != kStreamId) return mf::MF_E_INVALIDSTREAMNUMBER;
  *attributes = stream_->Attributes().detach();
  return S_OK;
}

HRESULT MediaSource::SetD3DManager(tolvera::com::IUnknown*) {
  std::lock_guard lock(lock_);
  return shutdown_ ? mf::MF_E_SHUTDOWN : S_OK;
}

HRESULT MediaSource::GetService(const tolvera::com::GUID&, const tolvera::com::IID&, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  return mf::MF_E_UNSUPPORTED_SERVICE;
}

HRESULT MediaSource::KsProperty(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}
HRESULT MediaSource::KsMethod(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}
HRESULT MediaSource::KsEvent(void*, uint32_t, void*, uint32_t, uint32_t*) {
  return com::HRESULT_FROM_WIN32(com::ERROR_SET_NOT_FOUND);
}

HRESULT MediaSource::SetDefaultAllocator(uint32_t stream_id, tolvera::com::IUnknown* allocator) {
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::SetDefaultAllocator");
  if (stream_id != kStreamId) return mf::MF_E_INVALIDSTREAMNUMBER;
  stream_->SetAllocator(allocator);
  return S_OK;
}

HRESULT MediaSource::GetAllocatorUsage(uint32_t stream_id, uint32_t* input_stream_id,
                                       uint32_t* usage) {
  if (input_stream_id == nullptr || usage == nullptr) return com::E_POINTER;
  std::lock_guard lock(lock_);
  QCAM_SOURCE_SHUTDOWN("qcam::MediaSource::GetAllocatorUsage");
  if (stream_id != kStreamId) return mf::MF_E_INVALIDSTREAMNUMBER;
  *input_stream_id = 0;
  *usage = mf::MFSampleAllocatorUsage_UsesProvidedAllocator;
  return S_OK;
}

}  // namespace qcam
