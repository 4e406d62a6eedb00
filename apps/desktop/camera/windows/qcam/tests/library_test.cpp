// The built library loaded by path, as the host and the installer load it: class objects,
// activation, the unload check, self-registration and the camera exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "exports.hpp"
#include "platform/media_foundation.hpp"
#include "platform/registry.hpp"

namespace qcam {
namespace {

namespace com = tolvera::com;
namespace mf = tolvera::mf;
using com::ComPtr;
using tolvera::platform::RegistryRoot;
using tolvera::platform::RegistryValue;

const std::filesystem::path kScratch =
    std::filesystem::temp_directory_path() / ("qcamtest" + std::to_string(getpid()));
const bool kTestNames = [] {
  setenv("TOLVERA_IPC_PREFIX", ("qcamlib" + std::to_string(getpid()) + ".").c_str(), 1);
  setenv("TOLVERA_REGISTRY_FILE", (kScratch / "registry.json").c_str(), 1);
  return true;
}();
const std::string kClassKey = "SOFTWARE\\Classes\\CLSID\\{5B1E0D3A-7C3F-4E8B-9A62-4B6E1F0C2D71}";

struct Library {
  explicit Library(const std::string& path = TOLVERA_CAMERA_LIBRARY)
      : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <class F>
  F sym(const char* name) const {
    return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  void* handle;
  decltype(&DllGetClassObject) get_class = sym<decltype(&DllGetClassObject)>("DllGetClassObject");
  decltype(&DllCanUnloadNow) can_unload = sym<decltype(&DllCanUnloadNow)>("DllCanUnloadNow");
  decltype(&DllRegisterServer) register_server =
      sym<decltype(&DllRegisterServer)>("DllRegisterServer");
  decltype(&DllUnregisterServer) unregister_server =
      sym<decltype(&DllUnregisterServer)>("DllUnregisterServer");
  decltype(&TolveraCameraCreate) create =
      sym<decltype(&TolveraCameraCreate)>("TolveraCameraCreate");
  decltype(&TolveraCameraClose) close = sym<decltype(&TolveraCameraClose)>("TolveraCameraClose");
  decltype(&TolveraCameraRemove) remove =
      sym<decltype(&TolveraCameraRemove)>("TolveraCameraRemove");
  decltype(&TolveraCameraVersion) version =
      sym<decltype(&TolveraCameraVersion)>("TolveraCameraVersion");

  ComPtr<com::IClassFactory> factory() const {
    ComPtr<com::IClassFactory> f;
    EXPECT_EQ(
        get_class(CLSID_CameraSource, com::iid::IClassFactory, reinterpret_cast<void**>(f.put())),
        com::S_OK);
    return f;
  }
};

TEST(CameraLibrary, ClassObjectsAndActivation) {
  Library lib;
  ASSERT_NE(lib.get_class, nullptr) << dlerror();
  void* out = reinterpret_cast<void*>(1);
  com::CLSID other = CLSID_CameraSource;
  other.data2 ^= 1;
  EXPECT_EQ(lib.get_class(other, com::iid::IClassFactory, &out), com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lib.can_unload(), com::S_OK);

  auto factory = lib.factory();
  EXPECT_EQ(lib.can_unload(), com::S_FALSE);
  auto* outer = reinterpret_cast<com::IUnknown*>(factory.get());
  EXPECT_EQ(factory->CreateInstance(outer, com::iid::IUnknown, &out), com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, com::iid::IClassFactory, &out), com::E_NOINTERFACE);

  ComPtr<mf::IMFMediaSourceEx> direct;
  ASSERT_EQ(factory->CreateInstance(nullptr, mf::iid::IMFMediaSourceEx,
                                    reinterpret_cast<void**>(direct.put())),
            com::S_OK);
  ComPtr<mf::IMFAttributes> attributes;
  direct->GetSourceAttributes(attributes.put());
  uint32_t count = 1;
  attributes->GetCount(&count);
  EXPECT_EQ(count, 0u);
  direct->Shutdown();

  ComPtr<mf::IMFActivate> activate;
  ASSERT_EQ(factory->CreateInstance(nullptr, mf::iid::IMFActivate,
                                    reinterpret_cast<void**>(activate.put())),
            com::S_OK);
  const com::GUID key = mf::MF_MT_SAMPLE_SIZE;
  activate->SetUINT32(key, 7);
  ComPtr<mf::IMFMediaSource> first, second, third;
  ASSERT_EQ(
      activate->ActivateObject(mf::iid::IMFMediaSource, reinterpret_cast<void**>(first.put())),
      com::S_OK);
  activate->SetUINT32(key, 8);  // later changes do not reach the made source
  activate->ActivateObject(mf::iid::IMFMediaSource, reinterpret_cast<void**>(second.put()));
  EXPECT_EQ(first.get(), second.get());
  ComPtr<mf::IMFMediaSourceEx> ex;
  first->QueryInterface(mf::iid::IMFMediaSourceEx, reinterpret_cast<void**>(ex.put()));
  ex->GetSourceAttributes(attributes.put());
  uint32_t value = 0;
  attributes->GetUINT32(key, &value);
  EXPECT_EQ(value, 7u);
  activate->ShutdownObject();
  activate->ActivateObject(mf::iid::IMFMediaSource, reinterpret_cast<void**>(third.put()));
  EXPECT_NE(third.get(), first.get());
  activate->ShutdownObject();

  factory->LockServer(true);
  first.reset(), second.reset(), third.reset(), ex.reset(), activate.reset(), direct.reset();
  attributes.reset();
  factory.reset();
  EXPECT_EQ(lib.can_unload(), com::S_FALSE);  // the server lock
  lib.factory()->LockServer(false);
  EXPECT_EQ(lib.can_unload(), com::S_OK);
}

TEST(CameraLibrary, RegistersItsClassAndRemovesIt) {
  Library lib;
  ASSERT_NE(lib.register_server, nullptr);
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  ASSERT_EQ(lib.register_server(), com::S_OK);
  auto value = [&](const std::string& key, const char* name) {
    auto v = registry->get_value(RegistryRoot::LocalMachine, key, name);
    return v ? *v : RegistryValue(std::string("<missing>"));
  };
  EXPECT_EQ(value(kClassKey, ""), RegistryValue(std::string("Tolvera Camera")));
  EXPECT_EQ(value(kClassKey + "\\InprocServer32", ""),
            RegistryValue(std::string(TOLVERA_CAMERA_LIBRARY)));
  EXPECT_EQ(value(kClassKey + "\\InprocServer32", "ThreadingModel"),
            RegistryValue(std::string("Both")));
  EXPECT_EQ(lib.unregister_server(), com::S_OK);
  EXPECT_FALSE(registry->key_exists(RegistryRoot::LocalMachine, kClassKey));
  EXPECT_EQ(lib.unregister_server(), com::S_OK);
}

TEST(CameraLibrary, ALongModulePathIsRefusedBeforeAnyKey) {
  // A library whose full path is 520 characters or more.
  std::filesystem::path deep = kScratch;
  while (deep.string().size() < 540) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  auto copy = deep / "tolvera_camera.so";
  std::filesystem::copy_file(TOLVERA_CAMERA_LIBRARY, copy,
                             std::filesystem::copy_options::overwrite_existing);
  {
    Library lib(copy.string());
    ASSERT_NE(lib.register_server, nullptr) << dlerror();
    EXPECT_EQ(lib.register_server(), com::hr(0x8007007A));
  }
  auto registry = tolvera::platform::file_registry(tolvera::platform::default_registry_file());
  EXPECT_FALSE(registry->key_exists(RegistryRoot::LocalMachine, kClassKey));
  std::filesystem::remove_all(kScratch / std::string(60, 'd'));
}

TEST(CameraLibrary, CameraExports) {
  Library lib;
  ASSERT_NE(lib.create, nullptr);
  EXPECT_EQ(lib.create(1, nullptr), com::E_POINTER);
  CameraHandle* handle = reinterpret_cast<CameraHandle*>(1);
  // This system offers no software-camera registration (its loopback device stands in).
  EXPECT_EQ(lib.create(5, &handle), com::hr(0x80070032));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(lib.remove(), com::hr(0x80070032));
  lib.close(nullptr);
  EXPECT_EQ(lib.version(), 1u);
}

}  // namespace
}  // namespace qcam
