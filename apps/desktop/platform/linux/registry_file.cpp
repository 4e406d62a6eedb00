#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/paths.hpp"
#include "platform/registry.hpp"

namespace tolvera::platform {
namespace {

using nlohmann::json;

std::string root_name(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::CurrentUser:
      return "HKEY_CURRENT_USER";
  }
  return "";
}

// Keys are compared without regard to case, as the system does; stored as first written.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string full_key(RegistryRoot root, std::string_view path) {
  std::string key = root_name(root);
  if (!path.empty()) {
    key.push_back('\\');
    key.append(path);
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

json value_json(const RegistryValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return {{"sz", *text}};
  if (auto* number = std::get_if<uint32_t>(&value)) return {{"dword", *number}};
  const auto& bytes = std::get<std::vector<uint8_t>>(value);
  return {{"binary", bytes}};
}

std::optional<RegistryValue> json_value(const json& j) {
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("sz"); it != j.end() && it->is_string()) {
    return RegistryValue(it->get<std::string>());
  }
  if (auto it = j.find("dword"); it != j.end() && it->is_number_unsigned()) {
    return RegistryValue(it->get<uint32_t>());
  }
  if (auto it = j.find("binary"); it != j.end() && it->is_array()) {
    return RegistryValue(it->get<std::vector<uint8_t>>());
  }
  return std::nullopt;
}

// Holds the store's lock file for one operation.
class StoreLock {
 public:
  StoreLock(const std::filesystem::path& file, bool exclusive) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path file) : file_(std::move(file)) {}

  uint32_t create_key(RegistryRoot root, std::string_view path) override {
    StoreLock lock(file_, true);
    json keys = load();
    std::string key = full_key(root, path);
    // Every key above it exists too.
    for (size_t cut = key.find('\\'); cut != std::string::npos; cut = key.find('\\', cut + 1)) {
      ensure(keys, key.substr(0, cut));
    }
    ensure(keys, key);
    return save(keys);
  }

  uint32_t set_value(RegistryRoot root, std::string_view path, std::string_view name,
                     const RegistryValue& value) override {
    StoreLock lock(file_, true);
    json keys = load();
    json* values = find(keys, full_key(root, path));
    if (values == nullptr) return kRegistryNotFound;
    (*values)["values"][std::string(name)] = value_json(value);
    return save(keys);
  }

  std::expected<RegistryValue, uint32_t> get_value(RegistryRoot root, std::string_view path,
                                                   std::string_view name) const override {
    StoreLock lock(file_, false);
    json keys = load();
    const json* values = find(keys, full_key(root, path));
    if (values == nullptr || !values->contains("values")) {
      return std::unexpected(kRegistryNotFound);
    }
    const json& named = (*values)["values"];
    auto it = named.find(std::string(name));
    if (it == named.end()) return std::unexpected(kRegistryNotFound);
    auto value = json_value(*it);
    if (!value) return std::unexpected(kRegistryNotFound);
    return *value;
  }

  bool key_exists(RegistryRoot root, std::string_view path) const override {
    StoreLock lock(file_, false);
    json keys = load();
    return find(keys, full_key(root, path)) != nullptr;
  }

  uint32_t delete_tree(RegistryRoot root, std::string_view path) override {
    StoreLock lock(file_, true);
    json keys = load();
    std::string key = fold(full_key(root, path));
    bool found = false;
    for (auto it = keys.begin(); it != keys.end();) {
      std::string name = fold(it.key());
      if (name == key || name.starts_with(key + "\\")) {
        found = found || name == key;
        it = keys.erase(it);
      } else {
        ++it;
      }
    }
    if (!found) return kRegistryNotFound;
    return save(keys);
  }

 private:
  static void ensure(json& keys, const std::string& key) {
    if (find(keys, key) == nullptr) keys[key] = json{{"values", json::object()}};
  }
  template <class J>
  static auto find(J& keys, const std::string& key) -> decltype(&keys[""]) {
    std::string folded = fold(key);
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (fold(it.key()) == folded) return &*it;
    }
    return nullptr;
  }

  json load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    json keys = json::parse(text.str(), nullptr, false);
    return keys.is_object() ? keys : json::object();
  }

  uint32_t save(const json& keys) const {
    std::string temp = file_.string() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return kRegistryCannotWrite;
    std::string text = keys.dump(2) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return kRegistryCannotWrite;
    }
    return 0;
  }

  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<Registry> file_registry(std::filesystem::path file) {
  return std::make_unique<FileRegistry>(std::move(file));
}

std::filesystem::path default_registry_file() {
  if (const char* file = std::getenv("TOLVERA_REGISTRY_FILE"); file != nullptr && *file != 0) {
    return file;
  }
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
    config = std::filesystem::path(home) / ".config";
  } else {
    config = "/tmp";
  }
  return config / kAppIdentifier / "registry.json";
}

}  // namespace tolvera::platform
