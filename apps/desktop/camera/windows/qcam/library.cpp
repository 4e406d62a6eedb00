// The library's frame: the class object and activation object that hand out the media source,
// self-registration, the unload check, and the virtual-camera exports.
#include <new>
#include <string>

#include "exports.hpp"
#include "media_source.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/registry.hpp"

namespace qcam {
namespace {

namespace com = tolvera::com;
using com::S_OK;
using tolvera::platform::RegistryRoot;

const std::string kClassKey = "SOFTWARE\\Classes\\CLSID\\" + com::guid_text(CLSID_CameraSource);

// Makes and initialises a source; its creation reference goes with `out`'s answer.
HRESULT NewSource(mf::IMFAttributes* activation, ComPtr<MediaSource>* out, const char* where) {
  auto* source = new (std::nothrow) MediaSource();
  QCAM_CHECK_AS(DebugOutput(), where, "MakeAndInitialize<MediaSource>(&source)",
                source == nullptr ? com::E_OUTOFMEMORY : S_OK);
  auto held = ComPtr<MediaSource>::adopt(source);
  QCAM_CHECK_AS(DebugOutput(), where, "source->RuntimeClassInitialize(attributes)",
                held->RuntimeClassInitialize(activation));
  *out = std::move(held);
  return S_OK;
}

class Activate final : public mf::IMFActivate {
 public:
  Activate() { g_objectCount.fetch_add(1); }
  HRESULT Initialize() { return mf::MFCreateAttributes(attrs_.put(), 4); }

  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (iid != com::iid::IUnknown && iid != mf::iid::IMFActivate && iid != mf::iid::IMFAttributes) {
      return com::E_NOINTERFACE;
    }
    *out = static_cast<mf::IMFActivate*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.add(); }
  uint32_t Release() override {
    uint32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }

  // The attribute store, passed through without a lock.
  HRESULT GetItem(const com::GUID& k, mf::AttrValue* v) override { return attrs_->GetItem(k, v); }
  HRESULT SetItem(const com::GUID& k, const mf::AttrValue& v) override {
    return attrs_->SetItem(k, v);
  }
  HRESULT DeleteItem(const com::GUID& k) override { return attrs_->DeleteItem(k); }
  HRESULT DeleteAllItems() override { return attrs_->DeleteAllItems(); }
  HRESULT GetCount(uint32_t* n) override { return attrs_->GetCount(n); }
  HRESULT GetItemByIndex(uint32_t i, com::GUID* k, mf::AttrValue* v) override {
    return attrs_->GetItemByIndex(i, k, v);
  }
  HRESULT CopyAllItems(mf::IMFAttributes* d) override { return attrs_->CopyAllItems(d); }
  HRESULT GetUINT32(const com::GUID& k, uint32_t* v) override { return attrs_->GetUINT32(k, v); }
  HRESULT SetUINT32(const com::GUID& k, uint32_t v) override { return attrs_->SetUINT32(k, v); }
  HRESULT GetUINT64(const com::GUID& k, uint64_t* v) override { return attrs_->GetUINT64(k, v); }
  HRESULT SetUINT64(const com::GUID& k, uint64_t v) override { return attrs_->SetUINT64(k, v); }
  HRESULT GetGUID(const com::GUID& k, com::GUID* v) override { return attrs_->GetGUID(k, v); }
  HRESULT SetGUID(const com::GUID& k, const com::GUID& v) override { return attrs_->SetGUID(k, v); }
  HRESULT GetUnknown(const com::GUID& k, const com::IID& i, void** o) override {
    return attrs_->GetUnknown(k, i, o);
  }
  HRESULT SetUnknown(const com::GUID& k, com::IUnknown* v) override {
    return attrs_->SetUnknown(k, v);
  }

  HRESULT ActivateObject(const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    std::lock_guard lock(lock_);
    if (!source_) {
      if (HRESULT hr = NewSource(attrs_.get(), &source_,
                                 "qcam::`anonymous-namespace'::Activate::ActivateObject");
          hr < 0) {
        return hr;
      }
    }
    return source_->QueryInterface(iid, out);
  }
  HRESULT ShutdownObject() override {
    std::lock_guard lock(lock_);
    if (source_) source_->Shutdown();
    source_.reset();
    return S_OK;
  }
  HRESULT DetachObject() override {
    std::lock_guard lock(lock_);
    source_.reset();
    return S_OK;
  }

 private:
  ~Activate() {
    source_.reset();
    attrs_.reset();
    g_objectCount.fetch_sub(1);
  }
  com::RefCount refs_;
  std::mutex lock_;
  ComPtr<mf::IMFAttributes> attrs_;
  ComPtr<MediaSource> source_;
};

class Factory final : public com::IClassFactory {
 public:
  Factory() { g_objectCount.fetch_add(1); }
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (iid != com::iid::IUnknown && iid != com::iid::IClassFactory) return com::E_NOINTERFACE;
    *out = static_cast<com::IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.add(); }
  uint32_t Release() override {
    uint32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    constexpr const char* kWhere = "qcam::`anonymous-namespace'::Factory::CreateInstance";
    if (iid == mf::iid::IMFMediaSource || iid == mf::iid::IMFMediaSourceEx ||
        iid == mf::iid::IMFMediaEventGenerator) {
      ComPtr<MediaSource> source;
      if (HRESULT hr = NewSource(nullptr, &source, kWhere); hr < 0) return hr;
      return source->QueryInterface(iid, out);
    }
    auto* activate = new (std::nothrow) Activate();
    QCAM_CHECK_AS(DebugOutput(), kWhere, "new (std::nothrow) Activate()",
                  activate == nullptr ? com::E_OUTOFMEMORY : S_OK);
    auto held = ComPtr<Activate>::adopt(activate);
    QCAM_CHECK_AS(DebugOutput(), kWhere, "MFCreateAttributes(&attrs_, 4)", held->Initialize());
    return held->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool lock) override {
    g_objectCount.fetch_add(lock ? 1 : -1);
    return S_OK;
  }

 private:
  ~Factory() { g_objectCount.fetch_sub(1); }
  com::RefCount refs_;
};

HRESULT FromRegistry(uint32_t error) {
  return com::HRESULT_FROM_WIN32(error);
}

HRESULT WriteClassKey(tolvera::platform::Registry& registry, const std::string& path) {
  const std::string server = kClassKey + "\\InprocServer32";
  if (uint32_t e = registry.create_key(RegistryRoot::LocalMachine, kClassKey))
    return FromRegistry(e);
  if (uint32_t e =
          registry.set_value(RegistryRoot::LocalMachine, kClassKey, "", std::string(kCameraName))) {
    return FromRegistry(e);
  }
  if (uint32_t e = registry.create_key(RegistryRoot::LocalMachine, server)) return FromRegistry(e);
  if (uint32_t e = registry.set_value(RegistryRoot::LocalMachine, server, "", path)) {
    return FromRegistry(e);
  }
  return FromRegistry(registry.set_value(RegistryRoot::LocalMachine, server, "ThreadingModel",
                                         std::string("Both")));
}

// The system's virtual-camera registration. The calling programs of this system see the camera
// through the desktop's own loopback device instead, so none is offered here, as on a system
// without the sensor-group facility.
HRESULT CreateVirtualCamera(bool) {
  return com::HRESULT_FROM_WIN32(com::ERROR_NOT_SUPPORTED);
}

}  // namespace

struct CameraHandle {
  bool system = false;
};

}  // namespace qcam

namespace com = tolvera::com;

com::HRESULT DllGetClassObject(const com::CLSID& clsid, const com::IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (clsid != qcam::CLSID_CameraSource) return com::CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) qcam::Factory();
  if (factory == nullptr) return com::E_OUTOFMEMORY;
  com::HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

com::HRESULT DllCanUnloadNow() {
  return qcam::g_objectCount.load() == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT DllRegisterServer() {
  auto path = tolvera::platform::module_path_of(reinterpret_cast<const void*>(&DllRegisterServer));
  if (!path) return com::HRESULT_FROM_WIN32(com::ERROR_FILE_NOT_FOUND);
  // A path that would not fit whole is refused before anything is written.
  if (path->size() >= qcam::kModulePathRoom) {
    return com::HRESULT_FROM_WIN32(com::ERROR_INSUFFICIENT_BUFFER);
  }
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  com::HRESULT hr = qcam::WriteClassKey(*registry, *path);
  qcam::Log("DllRegisterServer -> 0x%08X (%s)", static_cast<unsigned>(hr), path->c_str());
  return hr;
}

com::HRESULT DllUnregisterServer() {
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  uint32_t e =
      registry->delete_tree(tolvera::platform::RegistryRoot::LocalMachine, qcam::kClassKey);
  return e == 0 || e == tolvera::platform::kRegistryNotFound ? com::S_OK
                                                             : com::HRESULT_FROM_WIN32(e);
}

com::HRESULT TolveraCameraCreate(uint32_t system, qcam::CameraHandle** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  com::HRESULT hr = qcam::CreateVirtualCamera(system != 0);
  qcam::Log("TolveraCameraCreate(system=%d) -> 0x%08X", static_cast<int>(system),
            static_cast<unsigned>(hr));
  if (hr < 0) return hr;
  auto* handle = new (std::nothrow) qcam::CameraHandle{system != 0};
  if (handle == nullptr) return com::E_OUTOFMEMORY;
  *out = handle;
  return com::S_OK;
}

void TolveraCameraClose(qcam::CameraHandle* handle) {
  delete handle;
}

com::HRESULT TolveraCameraRemove() {
  com::HRESULT hr = qcam::CreateVirtualCamera(true);
  qcam::Log("TolveraCameraRemove -> 0x%08X", static_cast<unsigned>(hr));
  return hr;
}

uint32_t TolveraCameraVersion() {
  return 1;
}
