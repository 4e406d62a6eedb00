#pragma once
// A shared library loaded by path at run time, its exports looked up by name. Unloaded when
// the object goes. Any thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tolvera::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The export's address, or null when the library has none by that name.
  virtual void* symbol(const char* name) const = 0;
};

// The full path of the loaded library (or program) holding `address`, as the loader knows it.
std::optional<std::string> module_path_of(const void* address);

// The system's reason when the library cannot be loaded.
std::expected<std::unique_ptr<DynamicLibrary>, std::string> load_dynamic_library(
    const std::string& path);

}  // namespace tolvera::platform
