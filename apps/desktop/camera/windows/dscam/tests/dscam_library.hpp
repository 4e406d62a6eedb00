#pragma once
// The built library loaded by path, as a sender program or a video application loads it, with
// its exports looked up by name; and the test process's own names for shared objects and the
// registry, so test runs side by side never meet.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "registration.hpp"
#include "sender.hpp"

namespace dscam {

inline const bool kTestNames = [] {
  // A test's own child process keeps its parent's names, to meet its objects.
  const char* inherited = std::getenv("TOLVERA_IPC_PREFIX");
  if (inherited != nullptr && std::string_view(inherited).starts_with("dscamtest")) return true;
  std::string id = std::to_string(getpid());
  setenv("TOLVERA_IPC_PREFIX", ("dscamtest" + id + ".").c_str(), 1);
  auto registry = std::filesystem::temp_directory_path() / ("dscamtest" + id) / "registry.json";
  setenv("TOLVERA_REGISTRY_FILE", registry.c_str(), 1);
  return true;
}();

struct Library {
  void* handle = dlopen(TOLVERA_DSCAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  decltype(&dsCreateCamera) create = sym<decltype(&dsCreateCamera)>("dsCreateCamera");
  decltype(&dsDeleteCamera) remove = sym<decltype(&dsDeleteCamera)>("dsDeleteCamera");
  decltype(&dsSendFrame) send = sym<decltype(&dsSendFrame)>("dsSendFrame");
  decltype(&dsIsConnected) connected = sym<decltype(&dsIsConnected)>("dsIsConnected");
  decltype(&dsWaitForConnection) wait = sym<decltype(&dsWaitForConnection)>("dsWaitForConnection");
  decltype(&DllGetClassObject) get_class = sym<decltype(&DllGetClassObject)>("DllGetClassObject");
  decltype(&DllCanUnloadNow) can_unload = sym<decltype(&DllCanUnloadNow)>("DllCanUnloadNow");
  decltype(&DllRegisterServer) register_server =
      sym<decltype(&DllRegisterServer)>("DllRegisterServer");
  decltype(&DllUnregisterServer) unregister_server =
      sym<decltype(&DllUnregisterServer)>("DllUnregisterServer");
  template <class F>
  F sym(const char* name) {
    return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Waits on a condition with a generous limit; the machine may be loaded.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace dscam
