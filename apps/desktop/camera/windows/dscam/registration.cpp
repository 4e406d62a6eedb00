#include "registration.hpp"

#include <new>
#include <string>

#include "platform/dynamic_library.hpp"
#include "platform/media.hpp"
#include "platform/registry.hpp"
#include "source_filter.hpp"

namespace dscam {
namespace {

namespace com = tolvera::com;
using tolvera::platform::RegistryRoot;

class Factory final : public com::IClassFactory {
 public:
  Factory() { ServerCount().fetch_add(1); }
  ~Factory() { ServerCount().fetch_sub(1); }
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (iid != com::iid::IUnknown && iid != com::iid::IClassFactory) return com::E_NOINTERFACE;
    *out = static_cast<com::IClassFactory*>(this);
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return refs_.add(); }
  uint32_t Release() override {
    uint32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  com::HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    // Nothing may cross the library's boundary, a watchdog that cannot start included.
    try {
      auto* filter = new DsCam();
      com::HRESULT hr = filter->QueryInterface(iid, out);
      filter->Release();
      return hr;
    } catch (...) {
      return com::E_OUTOFMEMORY;
    }
  }
  com::HRESULT LockServer(bool lock) override {
    ServerCount().fetch_add(lock ? 1 : -1);
    return com::S_OK;
  }

 private:
  com::RefCount refs_;
};

std::string class_key() {
  return "CLSID\\" + com::guid_text(CLSID_DsCamFilter);
}
// The filter's entry in a device category, under its instance name.
std::string category_entry(const std::string& instance) {
  return "CLSID\\" + com::guid_text(CLSID_VideoInputDeviceCategory) + "\\Instance\\" + instance;
}

com::HRESULT win32(uint32_t error) {
  return com::HRESULT_FROM_WIN32(error);
}

com::HRESULT register_class(tolvera::platform::Registry& registry, const std::string& path) {
  std::string key = class_key();
  std::string server = key + "\\InprocServer32";
  if (uint32_t e = registry.create_key(RegistryRoot::ClassesRoot, key)) return win32(e);
  if (uint32_t e =
          registry.set_value(RegistryRoot::ClassesRoot, key, "", std::string(kFilterName))) {
    return win32(e);
  }
  if (uint32_t e = registry.create_key(RegistryRoot::ClassesRoot, server)) return win32(e);
  if (uint32_t e = registry.set_value(RegistryRoot::ClassesRoot, server, "", path)) return win32(e);
  return win32(
      registry.set_value(RegistryRoot::ClassesRoot, server, "ThreadingModel", std::string("Both")));
}

// The filter mapper's part: one entry in the video input device category.
com::HRESULT register_in_category(tolvera::platform::Registry& registry) {
  std::string entry = category_entry(kFilterName);
  if (uint32_t e = registry.create_key(RegistryRoot::ClassesRoot, entry)) return win32(e);
  if (uint32_t e = registry.set_value(RegistryRoot::ClassesRoot, entry, "FriendlyName",
                                      std::string(kFilterName))) {
    return win32(e);
  }
  if (uint32_t e = registry.set_value(RegistryRoot::ClassesRoot, entry, "CLSID",
                                      com::guid_text(CLSID_DsCamFilter))) {
    return win32(e);
  }
  return win32(registry.set_value(RegistryRoot::ClassesRoot, entry, "Merit", kFilterMerit));
}

com::HRESULT unregister_from_category(tolvera::platform::Registry& registry,
                                      const std::string& instance) {
  uint32_t e = registry.delete_tree(RegistryRoot::ClassesRoot, category_entry(instance));
  // An entry that is already gone is what the caller wants.
  return e == tolvera::platform::kRegistryNotFound ? com::S_OK : win32(e);
}

}  // namespace
}  // namespace dscam

namespace com = tolvera::com;

com::HRESULT DllGetClassObject(const com::CLSID& clsid, const com::IID& iid, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (iid != com::iid::IUnknown && iid != com::iid::IClassFactory) return com::E_NOINTERFACE;
  if (clsid != dscam::CLSID_DsCamFilter) return com::CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) dscam::Factory();
  if (factory == nullptr) return com::E_OUTOFMEMORY;
  com::HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

com::HRESULT DllCanUnloadNow() {
  return dscam::ServerCount().load() == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT DllRegisterServer() {
  auto path = tolvera::platform::module_path_of(reinterpret_cast<const void*>(&DllRegisterServer));
  if (!path) return com::E_FAIL;
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  if (com::HRESULT hr = dscam::register_class(*registry, *path); hr < 0) return hr;
  // The unregistration under the class's own name never matters; it runs as the mapper's does.
  dscam::unregister_from_category(*registry, com::guid_text(dscam::CLSID_DsCamFilter));
  return dscam::register_in_category(*registry);
}

com::HRESULT DllUnregisterServer() {
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  uint32_t e = registry->delete_tree(tolvera::platform::RegistryRoot::ClassesRoot,
                                     "CLSID\\" + com::guid_text(dscam::CLSID_DsCamFilter));
  if (e != 0 && e != tolvera::platform::kRegistryNotFound) return com::HRESULT_FROM_WIN32(e);
  return dscam::unregister_from_category(*registry, dscam::kFilterName);
}
