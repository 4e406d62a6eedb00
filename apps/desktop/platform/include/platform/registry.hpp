#pragma once
// The system registry as the camera libraries and the installer use it: keys under a root,
// named values (text, 32-bit numbers, bytes), whole trees deleted at once. The Linux store is
// one file (JSON, private to the user, replaced atomically under a lock), so a value one
// process writes is what another process reads.
//
// Errors are the system's numeric codes (2: no such key or value), so callers turn them into
// result codes as they would on the original system. Any thread; processes sharing the file
// change it one at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvera::platform {

enum class RegistryRoot { ClassesRoot, LocalMachine, CurrentUser };

using RegistryValue = std::variant<std::string, uint32_t, std::vector<uint8_t>>;

inline constexpr uint32_t kRegistryNotFound = 2;
inline constexpr uint32_t kRegistryCannotWrite = 1013;  // the store could not be saved

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and every missing key above it; 0 on success.
  virtual uint32_t create_key(RegistryRoot root, std::string_view path) = 0;
  // Sets a value of an existing key ("" is the key's default value); 0 on success.
  virtual uint32_t set_value(RegistryRoot root, std::string_view path, std::string_view name,
                             const RegistryValue& value) = 0;
  virtual std::expected<RegistryValue, uint32_t> get_value(RegistryRoot root, std::string_view path,
                                                           std::string_view name) const = 0;
  virtual bool key_exists(RegistryRoot root, std::string_view path) const = 0;
  // The key with everything below it; kRegistryNotFound when there was no such key.
  virtual uint32_t delete_tree(RegistryRoot root, std::string_view path) = 0;
};

// The store in `file` (created on the first write).
std::unique_ptr<Registry> file_registry(std::filesystem::path file);

// The machine's store: the file named by TOLVERA_REGISTRY_FILE when set, else "registry.json"
// in the product's folder of the user's configuration folder.
std::filesystem::path default_registry_file();

}  // namespace tolvera::platform
