#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace tolvera::platform {
namespace {

class DlLibrary final : public DynamicLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { dlclose(handle_); }
  void* symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

std::optional<std::string> module_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return std::string(info.dli_fname);
}

std::expected<std::unique_ptr<DynamicLibrary>, std::string> load_dynamic_library(
    const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(std::string(reason != nullptr ? reason : "cannot load " + path));
  }
  return std::make_unique<DlLibrary>(handle);
}

}  // namespace tolvera::platform
