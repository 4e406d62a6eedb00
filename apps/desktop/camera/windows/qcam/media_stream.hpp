#pragma once
// The camera source's one video stream: it offers three formats and, for every sample the host
// asks for, makes one sample holding the newest ring frame or the idle card, stamped with the
// platform's time. No thread and no timer: the host's requests pace it.
//
// Threads: any thread calls any method; every method holds the stream's lock for its whole
// body except GetEvent, which waits on the queue after letting it go. The source calls in
// while holding its own lock (order: source, then stream); the stream never takes the source's.

#include <mutex>
#include <string>

#include "platform/media_foundation.hpp"
#include "ring_reader.hpp"

namespace qcam {

using tolvera::com::ComPtr;
using tolvera::com::HRESULT;
namespace mf = tolvera::mf;

inline constexpr uint32_t kFps = 30;
inline constexpr int64_t kFrameDuration100ns = 333333;
inline constexpr uint32_t kStreamId = 0;

// The three offered formats, in order: NV12 1280 x 720 (the first current type), NV12 640 x
// 360, RGB32 1280 x 720.
HRESULT CreateMediaTypes(ComPtr<mf::IMFMediaType> (&types)[3], const LogSink& log);
HRESULT SetStreamAttributes(mf::IMFAttributes* a, const LogSink& log);

class MediaStream final : public mf::IMFMediaStream2, public mf::IKsControl {
 public:
  explicit MediaStream(RingEnv env);
  // Takes a reference to the parent (dropped by Shutdown) and builds the queue, attributes and
  // descriptor.
  HRESULT RuntimeClassInitialize(mf::IMFMediaSourceEx* parent);

  HRESULT QueryInterface(const tolvera::com::IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetEvent(uint32_t flags, mf::IMFMediaEvent** event) override;
  HRESULT BeginGetEvent(mf::IMFAsyncCallback* callback, tolvera::com::IUnknown* state) override;
  HRESULT EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) override;
  HRESULT QueueEvent(uint32_t type, const tolvera::com::GUID& extended, HRESULT status,
                     const mf::PROPVARIANT* value) override;
  HRESULT GetMediaSource(mf::IMFMediaSource** source) override;
  HRESULT GetStreamDescriptor(mf::IMFStreamDescriptor** descriptor) override;
  HRESULT RequestSample(tolvera::com::IUnknown* token) override;
  HRESULT SetStreamState(uint32_t state) override;
  HRESULT GetStreamState(uint32_t* state) override;

  HRESULT KsProperty(void*, uint32_t, void*, uint32_t, uint32_t*) override;
  HRESULT KsMethod(void*, uint32_t, void*, uint32_t, uint32_t*) override;
  HRESULT KsEvent(void*, uint32_t, void*, uint32_t, uint32_t*) override;

  // The source's side.
  HRESULT Start(mf::IMFMediaType* type, const mf::PROPVARIANT& position);
  HRESULT Stop();
  HRESULT Shutdown();
  void SetAllocator(tolvera::com::IUnknown* allocator);
  ComPtr<mf::IMFAttributes> Attributes();

 private:
  ~MediaStream();
  HRESULT MakeSample(mf::IMFSample** sample);
  HRESULT FillBuffer(mf::IMFMediaBuffer* buffer);
  HRESULT Fill2D(mf::IMFMediaBuffer* buffer, bool* done);
  PlaneSet Planes(uint8_t* scan0, int64_t pitch) const;
  int64_t SystemTime() const;

  tolvera::com::RefCount refs_;
  std::mutex lock_;
  bool shutdown_ = false;
  uint32_t state_ = mf::MF_STREAM_STATE_STOPPED;
  ComPtr<mf::IMFMediaSourceEx> parent_;
  ComPtr<mf::IMFMediaEventQueue> queue_;
  ComPtr<mf::IMFStreamDescriptor> descriptor_;
  ComPtr<mf::IMFAttributes> attributes_;
  ComPtr<mf::IMFVideoSampleAllocatorEx> provided_;
  ComPtr<mf::IMFVideoSampleAllocatorEx> active_;
  ComPtr<mf::IMFMediaType> current_type_;
  uint32_t fourcc_ = 0, width_ = 0, height_ = 0;
  RingEnv env_;
  RingReader reader_;
};

}  // namespace qcam
