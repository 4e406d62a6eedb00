#pragma once
// The camera's live media source: one video stream (identifier 0), announced and started
// through events on its own queue, refusing pause, services and kernel-streaming requests.
// Source and stream hold each other until Shutdown breaks the cycle.
//
// Threads: any thread calls any method; each holds the source's lock for its body except
// GetEvent, which waits on the queue without it. Lock order: source, then stream.

#include <mutex>

#include "media_stream.hpp"

namespace qcam {

inline constexpr uint32_t kSourceVersion = 1;

class MediaSource final : public mf::IMFMediaSourceEx,
                          public mf::IMFGetService,
                          public mf::IKsControl,
                          public mf::IMFSampleAllocatorControl {
 public:
  explicit MediaSource(RingEnv env = SystemRingEnv());
  // Copies the activation attributes (when given) and makes the stream and descriptor.
  HRESULT RuntimeClassInitialize(mf::IMFAttributes* activation);

  HRESULT QueryInterface(const tolvera::com::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetEvent(uint32_t flags, mf::IMFMediaEvent** event) override;
  HRESULT BeginGetEvent(mf::IMFAsyncCallback* callback, tolvera::com::IUnknown* state) override;
  HRESULT EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) override;
  HRESULT QueueEvent(uint32_t type, const tolvera::com::GUID& extended, HRESULT status,
                     const mf::PROPVARIANT* value) override;
  HRESULT GetCharacteristics(uint32_t* characteristics) override;
  HRESULT CreatePresentationDescriptor(mf::IMFPresentationDescriptor** descriptor) override;
  HRESULT Start(mf::IMFPresentationDescriptor* descriptor, const tolvera::com::GUID* time_format,
                const mf::PROPVARIANT* start_position) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Shutdown() override;
  HRESULT GetSourceAttributes(mf::IMFAttributes** attributes) override;
  HRESULT GetStreamAttributes(uint32_t stream_id, mf::IMFAttributes** attributes) override;
  HRESULT SetD3DManager(tolvera::com::IUnknown* manager) override;

  HRESULT GetService(const tolvera::com::GUID& service, const tolvera::com::IID& iid,
                     void** out) override;
  HRESULT KsProperty(void*, uint32_t, void*, uint32_t, uint32_t*) override;
  HRESULT KsMethod(void*, uint32_t, void*, uint32_t, uint32_t*) override;
  HRESULT KsEvent(void*, uint32_t, void*, uint32_t, uint32_t*) override;
  HRESULT SetDefaultAllocator(uint32_t stream_id, tolvera::com::IUnknown* allocator) override;
  HRESULT GetAllocatorUsage(uint32_t stream_id, uint32_t* input_stream_id,
                            uint32_t* usage) override;

 private:
  ~MediaSource();
  bool StreamRunning() const;
  HRESULT StartLocked(mf::IMFPresentationDescriptor* descriptor, const mf::PROPVARIANT& position);

  tolvera::com::RefCount refs_;
  std::mutex lock_;
  bool shutdown_ = false;
  bool started_ = false;
  ComPtr<mf::IMFMediaEventQueue> queue_;
  ComPtr<mf::IMFAttributes> attributes_;
  ComPtr<mf::IMFPresentationDescriptor> pd_;
  ComPtr<MediaStream> stream_;
  RingEnv env_;
};

}  // namespace qcam
