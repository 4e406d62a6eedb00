// The rules over the application context: the command gate, the opener's scope, the app
// origin and serving the embedded page files.
#include "platform/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tolvera::platform {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool command_allowed(const AppContext& context, std::string_view label, std::string_view command) {
  for (const Capability& capability : context.capabilities) {
    if (contains(capability.windows, label) && contains(capability.commands, command)) return true;
  }
  return false;
}

bool window_has_bridge(const AppContext& context, std::string_view label) {
  for (const Capability& capability : context.capabilities) {
    if (contains(capability.windows, label)) return true;
  }
  return false;
}

bool opener_allows(const AppContext& context, std::string_view url) {
  for (const std::string& pattern : context.opener_scope) {
    // Only "prefix*" patterns are configured; a scheme match is case-insensitive.
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (url.size() > prefix.size() && starts_with_ci(url, prefix)) return true;
  }
  return false;
}

bool is_app_origin(std::string_view uri) {
  // The origin must end right there: "tolvera-app://localhost.evil" is another host.
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string window_address(const WindowConfig& window) {
  if (starts_with_ci(window.url, "http://") || starts_with_ci(window.url, "https://"))
    return window.url;
  std::string_view page = window.url;
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"}, {".mp4", "video/mp4"},         {".ico", "image/x-icon"},
      {".webp", "image/webp"},  {".txt", "text/plain"},
  };
  for (const Entry& e : kTypes)
    if (path.ends_with(e.extension)) return e.type;
  return "application/octet-stream";
}

std::expected<ServedFile, ServeError> serve_embedded(const AppContext& context,
                                                     std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* found = nullptr;
  for (const EmbeddedFile& file : context.assets) {
    if (file.path == path) {
      found = &file;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(ServeError::NotFound);

  ServedFile served;
  served.mime_type = mime_type_for(path);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(ServeError::Corrupt);
  size_t available_in = found->brotli.size();
  const uint8_t* next_in = found->brotli.data();
  uint8_t chunk[64 * 1024];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    served.bytes.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops early or carries bytes past its end is damaged, not a short file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    return std::unexpected(ServeError::Corrupt);
  return served;
}

}  // namespace tolvera::platform
