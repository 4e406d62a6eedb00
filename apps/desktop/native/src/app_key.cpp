#include "app_key.hpp"

#include <string>

#include "text.hpp"

namespace tolvera {

bool app_key_matches(std::string_view key, std::string_view image_path) {
  std::string path = ascii_lower(image_path);
  for (char& c : path)
    if (c == '/') c = '\\';
  if (key.starts_with("exe:")) {
    const size_t slash = path.rfind('\\');
    const std::string_view file = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    return key.substr(4) == file;
  }
  if (key.starts_with("pkg:")) {
    const std::string_view rest = key.substr(4);
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view name = rest.substr(0, bar);
    const std::string_view publisher = rest.substr(bar + 1);
    if (name.empty() || publisher.empty()) return false;
    const std::string package = "\\windowsapps\\" + std::string(name) + "_";
    const std::string signer = "__" + std::string(publisher) + "\\";
    return path.find(package) != std::string::npos && path.find(signer) != std::string::npos;
  }
  return false;
}

}  // namespace tolvera
