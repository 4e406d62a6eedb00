#include "platform/media_foundation.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>

namespace tolvera::mf {
namespace {

using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_POINTER;
using com::S_OK;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};

// The reference counting and interface answers every in-memory object shares: `Self` answers
// the identifiers in `iids` with itself.
template <class Interface>
class Object : public Interface {
 public:
  uint32_t AddRef() override { return refs_.add(); }
  uint32_t Release() override {
    uint32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != com::iid::IUnknown && !Answers(iid)) return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }

 protected:
  virtual ~Object() = default;
  virtual bool Answers(const IID& iid) const = 0;

 private:
  com::RefCount refs_;
};

template <class T>
HRESULT Hand(T* object, T** out) {
  if (out == nullptr) return E_POINTER;
  *out = object;
  if (object != nullptr) object->AddRef();
  return S_OK;
}

// The attribute store every attribute-bearing object is.
template <class Interface>
class Attributes : public Object<Interface> {
 public:
  HRESULT GetItem(const GUID& key, AttrValue* value) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
    if (value != nullptr) *value = it->second;
    return S_OK;
  }
  HRESULT SetItem(const GUID& key, const AttrValue& value) override {
    std::lock_guard lock(mutex_);
    items_[key] = value;
    return S_OK;
  }
  HRESULT DeleteItem(const GUID& key) override {
    std::lock_guard lock(mutex_);
    items_.erase(key);
    return S_OK;
  }
  HRESULT DeleteAllItems() override {
    std::lock_guard lock(mutex_);
    items_.clear();
    return S_OK;
  }
  HRESULT GetCount(uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(items_.size());
    return S_OK;
  }
  HRESULT GetItemByIndex(uint32_t index, GUID* key, AttrValue* value) override {
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_INVALIDARG;
    auto it = std::next(items_.begin(), index);
    if (key != nullptr) *key = it->first;
    if (value != nullptr) *value = it->second;
    return S_OK;
  }
  HRESULT CopyAllItems(IMFAttributes* destination) override {
    if (destination == nullptr) return E_POINTER;
    std::map<GUID, AttrValue, GuidLess> items;
    {
      std::lock_guard lock(mutex_);
      items = items_;
    }
    destination->DeleteAllItems();
    for (const auto& [key, value] : items) destination->SetItem(key, value);
    return S_OK;
  }
  HRESULT GetUINT32(const GUID& key, uint32_t* value) override { return Get(key, value); }
  HRESULT SetUINT32(const GUID& key, uint32_t value) override { return SetItem(key, value); }
  HRESULT GetUINT64(const GUID& key, uint64_t* value) override { return Get(key, value); }
  HRESULT SetUINT64(const GUID& key, uint64_t value) override { return SetItem(key, value); }
  HRESULT GetGUID(const GUID& key, GUID* value) override { return Get(key, value); }
  HRESULT SetGUID(const GUID& key, const GUID& value) override { return SetItem(key, value); }
  HRESULT GetUnknown(const GUID& key, const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ComPtr<IUnknown> object;
    if (HRESULT hr = Get(key, &object); hr < 0) return hr;
    return object ? object->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  HRESULT SetUnknown(const GUID& key, IUnknown* value) override {
    return SetItem(key, ComPtr<IUnknown>::share(value));
  }

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFAttributes; }

 private:
  template <class T>
  HRESULT Get(const GUID& key, T* value) {
    if (value == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
    const T* held = std::get_if<T>(&it->second);
    if (held == nullptr) return com::hr(0xC00D36E7);  // MF_E_INVALIDTYPE
    *value = *held;
    return S_OK;
  }

  std::mutex mutex_;
  std::map<GUID, AttrValue, GuidLess> items_;
};

class AttributeStore final : public Attributes<IMFAttributes> {};

class MediaType final : public Attributes<IMFMediaType> {
 protected:
  bool Answers(const IID& iid) const override {
    return iid == iid::IMFMediaType || iid == iid::IMFAttributes;
  }
};

class TypeHandler final : public Object<IMFMediaTypeHandler> {
 public:
  explicit TypeHandler(std::vector<ComPtr<IMFMediaType>> types) : types_(std::move(types)) {}
  HRESULT GetMediaTypeCount(uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<uint32_t>(types_.size());
    return S_OK;
  }
  HRESULT GetMediaTypeByIndex(uint32_t index, IMFMediaType** type) override {
    if (index >= types_.size()) return com::hr(0xC00D36B9);  // MF_E_NO_MORE_TYPES
    return Hand(types_[index].get(), type);
  }
  HRESULT SetCurrentMediaType(IMFMediaType* type) override {
    if (type == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    current_ = ComPtr<IMFMediaType>::share(type);
    return S_OK;
  }
  HRESULT GetCurrentMediaType(IMFMediaType** type) override {
    std::lock_guard lock(mutex_);
    if (!current_) return com::hr(0xC00D36E2);  // MF_E_NOT_INITIALIZED
    return Hand(current_.get(), type);
  }

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFMediaTypeHandler; }

 private:
  const std::vector<ComPtr<IMFMediaType>> types_;
  std::mutex mutex_;
  ComPtr<IMFMediaType> current_;
};

class StreamDescriptor final : public Attributes<IMFStreamDescriptor> {
 public:
  StreamDescriptor(uint32_t id, ComPtr<TypeHandler> handler)
      : id_(id), handler_(std::move(handler)) {}
  HRESULT GetStreamIdentifier(uint32_t* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
    return Hand<IMFMediaTypeHandler>(handler_.get(), handler);
  }

 protected:
  bool Answers(const IID& iid) const override {
    return iid == iid::IMFStreamDescriptor || iid == iid::IMFAttributes;
  }

 private:
  const uint32_t id_;
  ComPtr<TypeHandler> handler_;
};

class PresentationDescriptor final : public Attributes<IMFPresentationDescriptor> {
 public:
  struct Entry {
    ComPtr<IMFStreamDescriptor> descriptor;
    bool selected = false;
  };
  explicit PresentationDescriptor(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  HRESULT GetStreamDescriptorCount(uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(entries_.size());
    return S_OK;
  }
  HRESULT GetStreamDescriptorByIndex(uint32_t index, bool* selected,
                                     IMFStreamDescriptor** descriptor) override {
    if (selected == nullptr || descriptor == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (index >= entries_.size()) return E_INVALIDARG;
    *selected = entries_[index].selected;
    return Hand(entries_[index].descriptor.get(), descriptor);
  }
  HRESULT SelectStream(uint32_t index) override { return Select(index, true); }
  HRESULT DeselectStream(uint32_t index) override { return Select(index, false); }
  HRESULT Clone(IMFPresentationDescriptor** copy) override {
    if (copy == nullptr) return E_POINTER;
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      entries = entries_;
    }
    auto* clone = new (std::nothrow) PresentationDescriptor(std::move(entries));
    if (clone == nullptr) return com::E_OUTOFMEMORY;
    CopyAllItems(clone);
    *copy = clone;
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override {
    return iid == iid::IMFPresentationDescriptor || iid == iid::IMFAttributes;
  }

 private:
  HRESULT Select(uint32_t index, bool selected) {
    std::lock_guard lock(mutex_);
    if (index >= entries_.size()) return E_INVALIDARG;
    entries_[index].selected = selected;
    return S_OK;
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class MediaEvent final : public Attributes<IMFMediaEvent> {
 public:
  MediaEvent(uint32_t type, const GUID& extended, HRESULT status, PROPVARIANT value)
      : type_(type), extended_(extended), status_(status), value_(std::move(value)) {}
  HRESULT GetType(uint32_t* type) override {
    if (type == nullptr) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID* type) override {
    if (type == nullptr) return E_POINTER;
    *type = extended_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT GetValue(PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override {
    return iid == iid::IMFMediaEvent || iid == iid::IMFAttributes;
  }

 private:
  const uint32_t type_;
  const GUID extended_;
  const HRESULT status_;
  const PROPVARIANT value_;
};

class AsyncResult final : public Object<IMFAsyncResult> {
 public:
  AsyncResult(ComPtr<IUnknown> state, ComPtr<IMFMediaEvent> event)
      : event_(std::move(event)), state_(std::move(state)) {}
  HRESULT GetState(IUnknown** state) override { return Hand(state_.get(), state); }
  HRESULT GetStatus() override { return S_OK; }
  ComPtr<IMFMediaEvent> event_;

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFAsyncResult; }

 private:
  ComPtr<IUnknown> state_;
};

class EventQueue final : public Object<IMFMediaEventQueue> {
 public:
  HRESULT GetEvent(uint32_t flags, IMFMediaEvent** event) override {
    if (event == nullptr) return E_POINTER;
    std::unique_lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
    if ((flags & MF_EVENT_FLAG_NO_WAIT) != 0 && events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    changed_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
    if (events_.empty()) return MF_E_SHUTDOWN;
    *event = events_.front().detach();
    events_.pop_front();
    return S_OK;
  }
  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (callback == nullptr) return E_POINTER;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return MF_E_SHUTDOWN;
      if (callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
      callback_ = ComPtr<IMFAsyncCallback>::share(callback);
      state_ = ComPtr<IUnknown>::share(state);
    }
    Deliver();
    return S_OK;
  }
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (result == nullptr || event == nullptr) return E_POINTER;
    auto* ours = static_cast<AsyncResult*>(result);
    *event = ours->event_.detach();
    return *event != nullptr ? S_OK : E_INVALIDARG;
  }
  HRESULT QueueEventParamVar(uint32_t type, const GUID& extended, HRESULT status,
                             const PROPVARIANT* value) override {
    auto* event = new (std::nothrow)
        MediaEvent(type, extended, status, value != nullptr ? *value : PROPVARIANT{});
    if (event == nullptr) return com::E_OUTOFMEMORY;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) {
        event->Release();
        return MF_E_SHUTDOWN;
      }
      events_.push_back(ComPtr<IMFMediaEvent>::adopt(event));
    }
    changed_.notify_all();
    Deliver();
    return S_OK;
  }
  HRESULT QueueEventParamUnk(uint32_t type, const GUID& extended, HRESULT status,
                             IUnknown* value) override {
    PROPVARIANT v;
    v.vt = PROPVARIANT::VT_UNKNOWN;
    v.punkVal = ComPtr<IUnknown>::share(value);
    return QueueEventParamVar(type, extended, status, &v);
  }
  HRESULT Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      events_.clear();
      callback_.reset();
      state_.reset();
    }
    changed_.notify_all();
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFMediaEventQueue; }

 private:
  // Hands the oldest event to a waiting callback, outside the lock.
  void Deliver() {
    ComPtr<IMFAsyncCallback> callback;
    ComPtr<AsyncResult> result;
    {
      std::lock_guard lock(mutex_);
      if (!callback_ || events_.empty()) return;
      result = ComPtr<AsyncResult>::adopt(new AsyncResult(state_, events_.front()));
      events_.pop_front();
      callback = std::move(callback_);
      callback_.reset();
      state_.reset();
    }
    callback->Invoke(result.get());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ComPtr<IMFMediaEvent>> events_;
  ComPtr<IMFAsyncCallback> callback_;
  ComPtr<IUnknown> state_;
  bool shut_down_ = false;
};

// A buffer of bytes; two-dimensional when `pitch` is set.
class MemoryBuffer final : public Object<IMFMediaBuffer>, public IMF2DBuffer2 {
 public:
  MemoryBuffer(uint32_t max, int32_t pitch) : bytes_(max), pitch_(pitch) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (pitch_ != 0 && (iid == iid::IMF2DBuffer || iid == iid::IMF2DBuffer2)) {
      *out = static_cast<IMF2DBuffer2*>(this);
      AddRef();
      return S_OK;
    }
    return Object<IMFMediaBuffer>::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return Object<IMFMediaBuffer>::AddRef(); }
  uint32_t Release() override { return Object<IMFMediaBuffer>::Release(); }
  HRESULT Lock(uint8_t** data, uint32_t* max, uint32_t* current) override {
    if (data == nullptr) return E_POINTER;
    *data = bytes_.data();
    if (max != nullptr) *max = static_cast<uint32_t>(bytes_.size());
    if (current != nullptr) *current = current_;
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(uint32_t* length) override {
    if (length == nullptr) return E_POINTER;
    *length = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(uint32_t length) override {
    if (length > bytes_.size()) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(uint32_t* length) override {
    if (length == nullptr) return E_POINTER;
    *length = static_cast<uint32_t>(bytes_.size());
    return S_OK;
  }
  HRESULT Lock2D(uint8_t** scan0, int32_t* pitch) override {
    if (scan0 == nullptr || pitch == nullptr) return E_POINTER;
    *scan0 = bytes_.data();
    *pitch = pitch_;
    return S_OK;
  }
  HRESULT Unlock2D() override { return S_OK; }
  HRESULT Lock2DSize(uint32_t, uint8_t** scan0, int32_t* pitch, uint8_t** start,
                     uint32_t* length) override {
    if (start == nullptr || length == nullptr) return E_POINTER;
    if (HRESULT hr = Lock2D(scan0, pitch); hr < 0) return hr;
    *start = bytes_.data();
    *length = static_cast<uint32_t>(bytes_.size());
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFMediaBuffer; }

 private:
  std::vector<uint8_t> bytes_;
  const int32_t pitch_;
  uint32_t current_ = 0;
};

class Sample final : public Attributes<IMFSample> {
 public:
  HRESULT GetSampleTime(int64_t* time) override { return Read(time, time_); }
  HRESULT SetSampleTime(int64_t time) override { return Write(time_, time); }
  HRESULT GetSampleDuration(int64_t* duration) override { return Read(duration, duration_); }
  HRESULT SetSampleDuration(int64_t duration) override { return Write(duration_, duration); }
  HRESULT GetBufferCount(uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(uint32_t index, IMFMediaBuffer** buffer) override {
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    return Hand(buffers_[index].get(), buffer);
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    buffers_.push_back(ComPtr<IMFMediaBuffer>::share(buffer));
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override {
    return iid == iid::IMFSample || iid == iid::IMFAttributes;
  }

 private:
  HRESULT Read(int64_t* out, const std::optional<int64_t>& value) {
    if (out == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!value) return MF_E_ATTRIBUTENOTFOUND;
    *out = *value;
    return S_OK;
  }
  HRESULT Write(std::optional<int64_t>& field, int64_t value) {
    std::lock_guard lock(mutex_);
    field = value;
    return S_OK;
  }
  std::mutex mutex_;
  std::optional<int64_t> time_, duration_;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
};

HRESULT make_2d(uint32_t width, uint32_t height, uint32_t format, IMFMediaBuffer** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  bool nv12 = format == 0x3231564E;
  if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
      (!nv12 && format != D3DFMT_X8R8G8B8)) {
    return E_INVALIDARG;
  }
  uint32_t row = nv12 ? width : width * 4;
  uint32_t pitch = (row + 63) & ~63u;
  uint32_t rows = nv12 ? height + height / 2 : height;
  auto* b = new (std::nothrow) MemoryBuffer(pitch * rows, static_cast<int32_t>(pitch));
  if (b == nullptr) return com::E_OUTOFMEMORY;
  *buffer = b;
  return S_OK;
}

class SampleAllocator final : public Object<IMFVideoSampleAllocatorEx> {
 public:
  HRESULT InitializeSampleAllocatorEx(uint32_t, uint32_t maximum, IMFAttributes*,
                                      IMFMediaType* type) override {
    if (type == nullptr) return E_POINTER;
    GUID subtype{};
    uint32_t w = 0, h = 0;
    if (HRESULT hr = type->GetGUID(MF_MT_SUBTYPE, &subtype); hr < 0) return hr;
    if (HRESULT hr = MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h); hr < 0) return hr;
    uint32_t format = subtype == MFVideoFormat_NV12 ? 0x3231564E : D3DFMT_X8R8G8B8;
    if (subtype != MFVideoFormat_NV12 && subtype != MFVideoFormat_RGB32) {
      return MF_E_INVALIDMEDIATYPE;
    }
    std::lock_guard lock(mutex_);
    width_ = w, height_ = h, format_ = format, ready_ = maximum > 0;
    return S_OK;
  }
  HRESULT UninitializeSampleAllocator() override {
    std::lock_guard lock(mutex_);
    ready_ = false;
    return S_OK;
  }
  HRESULT AllocateSample(IMFSample** sample) override {
    if (sample == nullptr) return E_POINTER;
    *sample = nullptr;
    std::lock_guard lock(mutex_);
    if (!ready_) return com::hr(0xC00D36E2);  // MF_E_NOT_INITIALIZED
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = make_2d(width_, height_, format_, buffer.put()); hr < 0) return hr;
    auto* s = new (std::nothrow) Sample();
    if (s == nullptr) return com::E_OUTOFMEMORY;
    s->AddBuffer(buffer.get());
    *sample = s;
    return S_OK;
  }

 protected:
  bool Answers(const IID& iid) const override { return iid == iid::IMFVideoSampleAllocatorEx; }

 private:
  std::mutex mutex_;
  uint32_t width_ = 0, height_ = 0, format_ = 0;
  bool ready_ = false;
};

template <class T, class I>
HRESULT make(I** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) T();
  return *out != nullptr ? S_OK : com::E_OUTOFMEMORY;
}

}  // namespace

HRESULT MFCreateAttributes(IMFAttributes** attributes, uint32_t) {
  return make<AttributeStore>(attributes);
}
HRESULT MFCreateMediaType(IMFMediaType** type) {
  return make<MediaType>(type);
}
HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue) {
  return make<EventQueue>(queue);
}
HRESULT MFCreateSample(IMFSample** sample) {
  return make<Sample>(sample);
}

HRESULT MFCreateStreamDescriptor(uint32_t id, uint32_t count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor) {
  if (descriptor == nullptr || (count > 0 && types == nullptr)) return E_POINTER;
  std::vector<ComPtr<IMFMediaType>> held;
  for (uint32_t i = 0; i < count; ++i) held.push_back(ComPtr<IMFMediaType>::share(types[i]));
  auto handler = ComPtr<TypeHandler>::adopt(new (std::nothrow) TypeHandler(std::move(held)));
  if (!handler) return com::E_OUTOFMEMORY;
  *descriptor = new (std::nothrow) StreamDescriptor(id, handler);
  return *descriptor != nullptr ? S_OK : com::E_OUTOFMEMORY;
}

HRESULT MFCreatePresentationDescriptor(uint32_t count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor) {
  if (descriptor == nullptr || (count > 0 && descriptors == nullptr)) return E_POINTER;
  std::vector<PresentationDescriptor::Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    entries.push_back({ComPtr<IMFStreamDescriptor>::share(descriptors[i]), false});
  }
  *descriptor = new (std::nothrow) PresentationDescriptor(std::move(entries));
  return *descriptor != nullptr ? S_OK : com::E_OUTOFMEMORY;
}

HRESULT MFCreateMemoryBuffer(uint32_t max_length, IMFMediaBuffer** buffer) {
  if (buffer == nullptr) return E_POINTER;
  auto* b = new (std::nothrow) MemoryBuffer(max_length, 0);
  *buffer = b;
  return b != nullptr ? S_OK : com::E_OUTOFMEMORY;
}

HRESULT MFCreate2DMediaBuffer(uint32_t width, uint32_t height, uint32_t format, bool,
                              IMFMediaBuffer** buffer) {
  return make_2d(width, height, format, buffer);
}

HRESULT MFCreateVideoSampleAllocatorEx(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto allocator = ComPtr<SampleAllocator>::adopt(new (std::nothrow) SampleAllocator());
  if (!allocator) return com::E_OUTOFMEMORY;
  return allocator->QueryInterface(iid, out);
}

int64_t MFGetSystemTime() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since)
      .count();
}

HRESULT MFSetAttributeSize(IMFAttributes* attributes, const GUID& key, uint32_t width,
                           uint32_t height) {
  if (attributes == nullptr) return E_POINTER;
  return attributes->SetUINT64(key, (uint64_t{width} << 32) | height);
}

HRESULT MFSetAttributeRatio(IMFAttributes* attributes, const GUID& key, uint32_t numerator,
                            uint32_t denominator) {
  return MFSetAttributeSize(attributes, key, numerator, denominator);
}

HRESULT MFGetAttributeSize(IMFAttributes* attributes, const GUID& key, uint32_t* width,
                           uint32_t* height) {
  if (attributes == nullptr || width == nullptr || height == nullptr) return E_POINTER;
  uint64_t packed = 0;
  if (HRESULT hr = attributes->GetUINT64(key, &packed); hr < 0) return hr;
  *width = static_cast<uint32_t>(packed >> 32);
  *height = static_cast<uint32_t>(packed);
  return S_OK;
}

}  // namespace tolvera::mf
