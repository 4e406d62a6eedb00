#include "audio/app_key.hpp"

#include <string>

#include "base/text.hpp"

namespace tolvera {

bool app_key_matches(std::string_view key, std::string_view image_path) {
  if (!key.starts_with("exe:")) return false;
  const std::string path = to_lower(image_path);
  const size_t cut = path.find_last_of("\\/");
  const std::string_view file =
      cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
  return !file.empty() && file == key.substr(4);
}

}  // namespace tolvera
