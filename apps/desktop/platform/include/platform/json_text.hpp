#pragma once
// The one parser of JSON text, shared by the store files and every reader above them, so a
// text means the same value wherever it is read.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tolvera::platform {

struct JsonLimits {
  std::size_t max_depth = 128;
  std::size_t max_bytes = 16u << 20;
};

// Parses JSON text into a value, bounded in nesting depth and size. "-0" becomes the
// floating-point -0.0 so that the three number classes are those of the value model:
// non-negative integer, negative integer, floating point. A repeated key keeps its last value.
// The error is a display text.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           JsonLimits limits = {});

}  // namespace tolvera::platform
