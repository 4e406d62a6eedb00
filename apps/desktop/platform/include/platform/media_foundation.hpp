#pragma once
// The subset of the media platform the virtual-camera source library is written against:
// attribute stores, media types, stream and presentation descriptors, event queues, samples
// and their buffers, the sample allocator, and the source and stream interfaces the host
// drives. Interfaces follow the component rules of com.hpp; the implementation is portable
// and in memory (media_foundation.cpp), so the source's logic runs and is tested anywhere.
// The host that activates a source and asks it for samples is outside this layer.
//
// Threads: every object may be called from any thread; each holds its own lock, and an event
// queue's GetEvent waits on its own condition without holding anything else.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/com.hpp"

namespace tolvera::mf {

using com::ComPtr;
using com::GUID;
using com::HRESULT;
using com::IID;
using com::IUnknown;

// Result codes of the media platform.
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = com::hr(0xC00D36B4);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = com::hr(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = com::hr(0xC00D36B3);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = com::hr(0xC00D36BA);
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = com::hr(0xC00D36C5);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = com::hr(0xC00D36E6);
inline constexpr HRESULT MF_E_INVALID_STATE_TRANSITION = com::hr(0xC00D3E82);
inline constexpr HRESULT MF_E_SHUTDOWN = com::hr(0xC00D3E85);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = com::hr(0xC00D3E80);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = com::hr(0xC00D3E81);
inline constexpr HRESULT MF_E_MEDIA_SOURCE_WRONGSTATE = com::hr(0xC00D3E9B);

// Event types.
inline constexpr uint32_t MESourceStarted = 201;
inline constexpr uint32_t MEStreamStarted = 202;
inline constexpr uint32_t MENewStream = 205;
inline constexpr uint32_t MEUpdatedStream = 206;
inline constexpr uint32_t MESourceStopped = 207;
inline constexpr uint32_t MEStreamStopped = 208;
inline constexpr uint32_t MEMediaSample = 213;
inline constexpr uint32_t MF_EVENT_FLAG_NO_WAIT = 1;

inline constexpr uint32_t MFMEDIASOURCE_IS_LIVE = 1;
inline constexpr uint32_t MF_STREAM_STATE_STOPPED = 0, MF_STREAM_STATE_PAUSED = 1,
                          MF_STREAM_STATE_RUNNING = 2;
inline constexpr uint32_t MFSampleAllocatorUsage_UsesProvidedAllocator = 0;
inline constexpr uint32_t MF2DBuffer_LockFlags_Write = 2;
inline constexpr uint32_t D3DFMT_X8R8G8B8 = 22;
inline constexpr uint32_t MFVideoInterlace_Progressive = 2;
inline constexpr uint32_t MFVideoTransferMatrix_BT709 = 1;
inline constexpr uint32_t MFNominalRange_16_235 = 2;
inline constexpr uint32_t MFVideoPrimaries_BT709 = 2;
inline constexpr uint32_t MFVideoTransFunc_709 = 5;
inline constexpr uint32_t MFFrameSourceTypes_Color = 1;

// Identifiers of formats, attributes and extensions; both sides of every call take them from
// here.
constexpr GUID guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  GUID g{a, b, c, {}};
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(d >> (56 - 8 * i));
  return g;
}
inline constexpr GUID MFMediaType_Video = guid(0x73646976, 0, 0x10, 0x800000AA00389B71);
inline constexpr GUID MFVideoFormat_NV12 = guid(0x3231564E, 0, 0x10, 0x800000AA00389B71);
inline constexpr GUID MFVideoFormat_RGB32 = guid(0x00000016, 0, 0x10, 0x800000AA00389B71);
inline constexpr GUID MF_MT_MAJOR_TYPE = guid(0x48EBA18E, 0xF8C9, 0x4687, 0xBF1111F9A9C1F2F1);
inline constexpr GUID MF_MT_SUBTYPE = guid(0xF7E34C9A, 0x42E8, 0x4714, 0xB74B5A3E2F9F2B35);
inline constexpr GUID MF_MT_FRAME_SIZE = guid(0x1652C33D, 0xD6B2, 0x4012, 0xB834B1C1D0B1FB04);
inline constexpr GUID MF_MT_FRAME_RATE = guid(0xC459A2E8, 0x3D2C, 0x4E44, 0xB13262C65F0CA5A1);
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MAX =
    guid(0xE3371D41, 0xB4CF, 0x4A05, 0xBD4E20B88BB2C4D6);
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MIN =
    guid(0xD2E7558C, 0xDC1F, 0x403F, 0x9A7251D20DE54F77);
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO =
    guid(0xC6376A1E, 0x8D0A, 0x4027, 0xBE45C9F1F5D3B7B8);
inline constexpr GUID MF_MT_INTERLACE_MODE = guid(0xE2724BB8, 0xE676, 0x4806, 0xB4B29F5A18BA98A6);
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT =
    guid(0xC9173739, 0x5E56, 0x461C, 0xB71390DC2E7A6F5E);
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES =
    guid(0xB8EBEFAF, 0xB718, 0x4E04, 0xB0A9116775E3321B);
inline constexpr GUID MF_MT_DEFAULT_STRIDE = guid(0x644B4E48, 0x1E02, 0x4516, 0xB0EB2FACA6B6F1C4);
inline constexpr GUID MF_MT_SAMPLE_SIZE = guid(0xDAD3AB78, 0x1990, 0x408B, 0xBCE2EBA673DACC10);
inline constexpr GUID MF_MT_AVG_BITRATE = guid(0x20332624, 0xFB0D, 0x4D9E, 0xBD0DCBF6786C102E);
inline constexpr GUID MF_MT_YUV_MATRIX = guid(0x3E23D450, 0x2C75, 0x4D25, 0xA00E0B9A4A1B9A5E);
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE =
    guid(0xC21B8EE5, 0xB956, 0x4071, 0x8DAFB2B19F5DD6F1);
inline constexpr GUID MF_MT_VIDEO_PRIMARIES = guid(0xDBFBE4D7, 0x0740, 0x4EE0, 0x8192850AB0E21935);
inline constexpr GUID MF_MT_TRANSFER_FUNCTION =
    guid(0x5FB0FCE9, 0xBE5C, 0x4935, 0xA811EC838F8EED93);
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY =
    guid(0x2939E7B8, 0xA62E, 0x4579, 0xB674D4073DFABBBA);
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID =
    guid(0x11BD5120, 0xD124, 0x446B, 0x88E6177C92F8E6B9);
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED =
    guid(0x1CB378E9, 0xB279, 0x41D4, 0xAF97347C5A2F62BF);
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES =
    guid(0x17145FD1, 0x1B2B, 0x423C, 0x8001B1E28E87BD76);
inline constexpr GUID PINNAME_VIDEO_CAPTURE = guid(0xFB6C4281, 0x0353, 0x11D1, 0x905F0000C0CC16BA);
inline constexpr GUID MFSampleExtension_CleanPoint =
    guid(0x9CDF01D8, 0xA0F0, 0x43BA, 0xB077EAA06CBD728A);
inline constexpr GUID MFSampleExtension_Token =
    guid(0x8294DA66, 0xF328, 0x4805, 0xB551009C5D7B5FC5);

// Interface identifiers, distinct within this layer.
namespace iid {
constexpr IID make(uint32_t n) {
  return guid(0x7A0C0000 + n, 0x5E11, 0x4B1F, 0x9C0E00000000D0F0);
}
inline constexpr IID IMFAttributes = make(1), IMFMediaType = make(2), IMFMediaTypeHandler = make(3),
                     IMFStreamDescriptor = make(4), IMFPresentationDescriptor = make(5),
                     IMFMediaEvent = make(6), IMFMediaEventQueue = make(7),
                     IMFMediaEventGenerator = make(8), IMFMediaSource = make(9),
                     IMFMediaSourceEx = make(10), IMFMediaStream = make(11),
                     IMFMediaStream2 = make(12), IMFSample = make(13), IMFMediaBuffer = make(14),
                     IMF2DBuffer = make(15), IMF2DBuffer2 = make(16),
                     IMFVideoSampleAllocatorEx = make(17), IMFGetService = make(18),
                     IKsControl = make(19), IMFSampleAllocatorControl = make(20),
                     IMFActivate = make(21), IMFAsyncCallback = make(22), IMFAsyncResult = make(23);
}  // namespace iid

// An attribute's value.
using AttrValue = std::variant<uint32_t, uint64_t, double, GUID, std::string, std::vector<uint8_t>,
                               ComPtr<IUnknown>>;

// A value carried by an event or a start position: nothing, a 64-bit number or an object.
struct PROPVARIANT {
  static constexpr uint16_t VT_EMPTY = 0, VT_I8 = 20, VT_UNKNOWN = 13;
  uint16_t vt = VT_EMPTY;
  int64_t hVal = 0;
  ComPtr<IUnknown> punkVal;
};

class IMFAttributes : public IUnknown {
 public:
  virtual HRESULT GetItem(const GUID& key, AttrValue* value) = 0;
  virtual HRESULT SetItem(const GUID& key, const AttrValue& value) = 0;
  virtual HRESULT DeleteItem(const GUID& key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT GetCount(uint32_t* count) = 0;
  virtual HRESULT GetItemByIndex(uint32_t index, GUID* key, AttrValue* value) = 0;
  virtual HRESULT CopyAllItems(IMFAttributes* destination) = 0;
  virtual HRESULT GetUINT32(const GUID& key, uint32_t* value) = 0;
  virtual HRESULT SetUINT32(const GUID& key, uint32_t value) = 0;
  virtual HRESULT GetUINT64(const GUID& key, uint64_t* value) = 0;
  virtual HRESULT SetUINT64(const GUID& key, uint64_t value) = 0;
  virtual HRESULT GetGUID(const GUID& key, GUID* value) = 0;
  virtual HRESULT SetGUID(const GUID& key, const GUID& value) = 0;
  virtual HRESULT GetUnknown(const GUID& key, const IID& iid, void** out) = 0;
  virtual HRESULT SetUnknown(const GUID& key, IUnknown* value) = 0;

 protected:
  ~IMFAttributes() = default;
};

class IMFMediaType : public IMFAttributes {
 protected:
  ~IMFMediaType() = default;
};

class IMFMediaTypeHandler : public IUnknown {
 public:
  virtual HRESULT GetMediaTypeCount(uint32_t* count) = 0;
  virtual HRESULT GetMediaTypeByIndex(uint32_t index, IMFMediaType** type) = 0;
  virtual HRESULT SetCurrentMediaType(IMFMediaType* type) = 0;
  virtual HRESULT GetCurrentMediaType(IMFMediaType** type) = 0;

 protected:
  ~IMFMediaTypeHandler() = default;
};

class IMFStreamDescriptor : public IMFAttributes {
 public:
  virtual HRESULT GetStreamIdentifier(uint32_t* id) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;

 protected:
  ~IMFStreamDescriptor() = default;
};

class IMFPresentationDescriptor : public IMFAttributes {
 public:
  virtual HRESULT GetStreamDescriptorCount(uint32_t* count) = 0;
  virtual HRESULT GetStreamDescriptorByIndex(uint32_t index, bool* selected,
                                             IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT SelectStream(uint32_t index) = 0;
  virtual HRESULT DeselectStream(uint32_t index) = 0;
  virtual HRESULT Clone(IMFPresentationDescriptor** copy) = 0;

 protected:
  ~IMFPresentationDescriptor() = default;
};

class IMFMediaEvent : public IMFAttributes {
 public:
  virtual HRESULT GetType(uint32_t* type) = 0;
  virtual HRESULT GetExtendedType(GUID* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetValue(PROPVARIANT* value) = 0;

 protected:
  ~IMFMediaEvent() = default;
};

class IMFAsyncResult : public IUnknown {
 public:
  virtual HRESULT GetState(IUnknown** state) = 0;
  virtual HRESULT GetStatus() = 0;

 protected:
  ~IMFAsyncResult() = default;
};

class IMFAsyncCallback : public IUnknown {
 public:
  virtual HRESULT Invoke(IMFAsyncResult* result) = 0;

 protected:
  ~IMFAsyncCallback() = default;
};

class IMFMediaEventGenerator : public IUnknown {
 public:
  virtual HRESULT GetEvent(uint32_t flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(uint32_t type, const GUID& extended, HRESULT status,
                             const PROPVARIANT* value) = 0;

 protected:
  ~IMFMediaEventGenerator() = default;
};

class IMFMediaEventQueue : public IUnknown {
 public:
  // Waits for an event unless MF_EVENT_FLAG_NO_WAIT; MF_E_SHUTDOWN once shut down.
  virtual HRESULT GetEvent(uint32_t flags, IMFMediaEvent** event) = 0;
  // The callback is invoked, on the thread that queues, once an event is there.
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEventParamVar(uint32_t type, const GUID& extended, HRESULT status,
                                     const PROPVARIANT* value) = 0;
  virtual HRESULT QueueEventParamUnk(uint32_t type, const GUID& extended, HRESULT status,
                                     IUnknown* value) = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaEventQueue() = default;
};

class IMFMediaBuffer : public IUnknown {
 public:
  virtual HRESULT Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(uint32_t* length) = 0;
  virtual HRESULT SetCurrentLength(uint32_t length) = 0;
  virtual HRESULT GetMaxLength(uint32_t* length) = 0;

 protected:
  ~IMFMediaBuffer() = default;
};

class IMF2DBuffer : public IUnknown {
 public:
  virtual HRESULT Lock2D(uint8_t** scan0, int32_t* pitch) = 0;
  virtual HRESULT Unlock2D() = 0;

 protected:
  ~IMF2DBuffer() = default;
};

class IMF2DBuffer2 : public IMF2DBuffer {
 public:
  virtual HRESULT Lock2DSize(uint32_t flags, uint8_t** scan0, int32_t* pitch, uint8_t** start,
                             uint32_t* length) = 0;

 protected:
  ~IMF2DBuffer2() = default;
};

class IMFSample : public IMFAttributes {
 public:
  virtual HRESULT GetSampleTime(int64_t* time) = 0;
  virtual HRESULT SetSampleTime(int64_t time) = 0;
  virtual HRESULT GetSampleDuration(int64_t* duration) = 0;
  virtual HRESULT SetSampleDuration(int64_t duration) = 0;
  virtual HRESULT GetBufferCount(uint32_t* count) = 0;
  virtual HRESULT GetBufferByIndex(uint32_t index, IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;

 protected:
  ~IMFSample() = default;
};

class IMFVideoSampleAllocatorEx : public IUnknown {
 public:
  virtual HRESULT InitializeSampleAllocatorEx(uint32_t initial, uint32_t maximum,
                                              IMFAttributes* attributes, IMFMediaType* type) = 0;
  virtual HRESULT UninitializeSampleAllocator() = 0;
  virtual HRESULT AllocateSample(IMFSample** sample) = 0;

 protected:
  ~IMFVideoSampleAllocatorEx() = default;
};

class IMFGetService : public IUnknown {
 public:
  virtual HRESULT GetService(const GUID& service, const IID& iid, void** out) = 0;

 protected:
  ~IMFGetService() = default;
};

class IKsControl : public IUnknown {
 public:
  virtual HRESULT KsProperty(void* property, uint32_t property_length, void* data,
                             uint32_t data_length, uint32_t* returned) = 0;
  virtual HRESULT KsMethod(void* method, uint32_t method_length, void* data, uint32_t data_length,
                           uint32_t* returned) = 0;
  virtual HRESULT KsEvent(void* event, uint32_t event_length, void* data, uint32_t data_length,
                          uint32_t* returned) = 0;

 protected:
  ~IKsControl() = default;
};

class IMFSampleAllocatorControl : public IUnknown {
 public:
  virtual HRESULT SetDefaultAllocator(uint32_t stream_id, IUnknown* allocator) = 0;
  virtual HRESULT GetAllocatorUsage(uint32_t stream_id, uint32_t* input_stream_id,
                                    uint32_t* usage) = 0;

 protected:
  ~IMFSampleAllocatorControl() = default;
};

class IMFMediaSource : public IMFMediaEventGenerator {
 public:
  virtual HRESULT GetCharacteristics(uint32_t* characteristics) = 0;
  virtual HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) = 0;
  virtual HRESULT Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                        const PROPVARIANT* start_position) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaSource() = default;
};

class IMFMediaSourceEx : public IMFMediaSource {
 public:
  virtual HRESULT GetSourceAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetStreamAttributes(uint32_t stream_id, IMFAttributes** attributes) = 0;
  virtual HRESULT SetD3DManager(IUnknown* manager) = 0;

 protected:
  ~IMFMediaSourceEx() = default;
};

class IMFMediaStream : public IMFMediaEventGenerator {
 public:
  virtual HRESULT GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT GetStreamDescriptor(IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT RequestSample(IUnknown* token) = 0;

 protected:
  ~IMFMediaStream() = default;
};

class IMFMediaStream2 : public IMFMediaStream {
 public:
  virtual HRESULT SetStreamState(uint32_t state) = 0;
  virtual HRESULT GetStreamState(uint32_t* state) = 0;

 protected:
  ~IMFMediaStream2() = default;
};

class IMFActivate : public IMFAttributes {
 public:
  virtual HRESULT ActivateObject(const IID& iid, void** out) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;

 protected:
  ~IMFActivate() = default;
};

// The in-memory platform.
HRESULT MFCreateAttributes(IMFAttributes** attributes, uint32_t initial_size);
HRESULT MFCreateMediaType(IMFMediaType** type);
HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue);
HRESULT MFCreateStreamDescriptor(uint32_t id, uint32_t count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor);
HRESULT MFCreatePresentationDescriptor(uint32_t count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor);
HRESULT MFCreateSample(IMFSample** sample);
HRESULT MFCreateMemoryBuffer(uint32_t max_length, IMFMediaBuffer** buffer);
// A top-down two-dimensional buffer of NV12 (fourcc) or X8R8G8B8 (22) pixels; its rows are
// padded to 64 bytes.
HRESULT MFCreate2DMediaBuffer(uint32_t width, uint32_t height, uint32_t format, bool bottom_up,
                              IMFMediaBuffer** buffer);
HRESULT MFCreateVideoSampleAllocatorEx(const IID& iid, void** out);
// The platform's clock in 100-ns units (monotonic).
int64_t MFGetSystemTime();
HRESULT MFSetAttributeSize(IMFAttributes* attributes, const GUID& key, uint32_t width,
                           uint32_t height);
HRESULT MFSetAttributeRatio(IMFAttributes* attributes, const GUID& key, uint32_t numerator,
                            uint32_t denominator);
HRESULT MFGetAttributeSize(IMFAttributes* attributes, const GUID& key, uint32_t* width,
                           uint32_t* height);

}  // namespace tolvera::mf
