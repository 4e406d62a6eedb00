// The filter library as a component server, through its exports: the class object, the unload
// check, and the registration another process reads from the registry store.
#include <gtest/gtest.h>

#include "dscam_library.hpp"
#include "platform/media.hpp"
#include "platform/registry.hpp"
#include "support/child_process.hpp"

namespace dscam {
namespace {

namespace com = tolvera::com;
namespace media = tolvera::media;
using tolvera::platform::RegistryRoot;
using tolvera::platform::RegistryValue;

const std::string kClassKey = "CLSID\\{8E2B7C41-3D5A-4F19-B0C6-2A7D9E4F1B83}";
const std::string kEntry =
    "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\Tolvera Camera";

TEST(FilterRegistration, WritesAndRemovesExactlyItsKeys) {
  Library lib;
  ASSERT_NE(lib.register_server, nullptr);
  auto file = tolvera::platform::default_registry_file();
  auto registry = tolvera::platform::file_registry(file);
  // Someone else's key stays.
  ASSERT_EQ(registry->create_key(RegistryRoot::ClassesRoot, "CLSID\\{other}"), 0u);
  ASSERT_EQ(lib.register_server(), com::S_OK);
  ASSERT_EQ(lib.register_server(), com::S_OK);  // again: the same keys

  // Read by another process, as the installer's status check does.
  auto child = tolvera::test::run_in_child([&] {
    auto store = tolvera::platform::file_registry(file);
    auto value = [&](const std::string& key, const char* name) {
      auto v = store->get_value(RegistryRoot::ClassesRoot, key, name);
      return v ? *v : RegistryValue(std::string("<missing>"));
    };
    bool ok = value(kClassKey, "") == RegistryValue(std::string("Tolvera Camera")) &&
              value(kClassKey + "\\InprocServer32", "") ==
                  RegistryValue(std::string(TOLVERA_DSCAM_LIBRARY)) &&
              value(kClassKey + "\\InprocServer32", "ThreadingModel") ==
                  RegistryValue(std::string("Both")) &&
              value(kEntry, "FriendlyName") == RegistryValue(std::string("Tolvera Camera")) &&
              value(kEntry, "Merit") == RegistryValue(uint32_t{0x200000});
    std::exit(ok ? 0 : 1);
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;

  EXPECT_EQ(lib.unregister_server(), com::S_OK);
  EXPECT_FALSE(registry->key_exists(RegistryRoot::ClassesRoot, kClassKey));
  EXPECT_FALSE(registry->key_exists(RegistryRoot::ClassesRoot, kEntry));
  EXPECT_TRUE(registry->key_exists(RegistryRoot::ClassesRoot, "CLSID\\{other}"));
  EXPECT_EQ(lib.unregister_server(), com::S_OK);  // nothing left to remove is no error
}

TEST(FilterRegistration, ClassObjectAndUnloadCheck) {
  Library lib;
  ASSERT_NE(lib.get_class, nullptr);
  void* out = reinterpret_cast<void*>(0x1);
  com::CLSID other = CLSID_DsCamFilter;
  other.data1 ^= 1;
  EXPECT_EQ(lib.get_class(other, com::iid::IClassFactory, &out), com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lib.get_class(CLSID_DsCamFilter, media::IID_IAMStreamConfig, &out), com::E_NOINTERFACE);
  EXPECT_EQ(lib.get_class(CLSID_DsCamFilter, com::iid::IClassFactory, nullptr), com::E_POINTER);
  EXPECT_EQ(lib.can_unload(), com::S_OK);

  ASSERT_EQ(lib.get_class(CLSID_DsCamFilter, com::iid::IClassFactory, &out), com::S_OK);
  auto* factory = static_cast<com::IClassFactory*>(out);
  EXPECT_EQ(lib.can_unload(), com::S_FALSE);
  void* object = nullptr;
  auto* outer = reinterpret_cast<com::IUnknown*>(factory);
  EXPECT_EQ(factory->CreateInstance(outer, com::iid::IUnknown, &object),
            com::CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(nullptr, media::IID_IAMStreamConfig, &object), com::S_OK);
  auto* config = static_cast<media::IAMStreamConfig*>(object);
  media::AM_MEDIA_TYPE* type = nullptr;
  EXPECT_EQ(config->GetFormat(&type), com::E_FAIL);  // no sender
  factory->LockServer(true);
  factory->Release();
  config->Release();
  EXPECT_EQ(lib.can_unload(), com::S_FALSE);  // the server lock outlives its factory
  ASSERT_EQ(lib.get_class(CLSID_DsCamFilter, com::iid::IUnknown, &out), com::S_OK);
  factory = static_cast<com::IClassFactory*>(out);
  factory->LockServer(false);
  factory->Release();
  EXPECT_EQ(lib.can_unload(), com::S_OK);
}

}  // namespace
}  // namespace dscam
