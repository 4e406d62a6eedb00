#include "engine/identity.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "settings/hello.hpp"
#include "settings/record.hpp"

namespace tolvera {

namespace {

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string scrubbed_hello(const platform::Environment& env, const Settings& settings,
                           std::string_view mode) {
  nlohmann::json hello = build_server_hello(env, settings, mode);
  if (hello.is_object()) {
    hello.erase("token");
    hello.erase("session");
  }
  return hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string short_id_base64url(const std::array<uint8_t, 16>& bytes) {
  std::string id;
  id.reserve(12);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6 && id.size() < 12) {
      bits -= 6;
      id.push_back(kBase64Url[(acc >> bits) & 0x3F]);
    }
    acc &= (1u << bits) - 1;
    if (id.size() == 12) break;
  }
  return id;
}

std::array<uint8_t, 16> new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator does not fail once seeded; fall back to the system's source.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string new_session_id() {
  return short_id_base64url(new_uuid_v4());
}

std::string session_fingerprint(const platform::Environment& env, const Settings& settings) {
  std::string text = scrubbed_hello(env, settings, "out");
  text += '|';
  text += scrubbed_hello(env, settings, "in");
  text += '|';
  text += settings.translateOut ? '1' : '0';
  text += settings.translateIn ? '1' : '0';
  return text;
}

float original_audio_level(const Settings& settings) {
  float value = 0.0f;
  float fallback = 0.0f;
  if (settings.hearOriginal) {
    value = settings.captionLevel;
    fallback = 1.0f;
  } else if (settings.originalBed) {
    value = settings.originalBedLevel;
    fallback = 0.25f;
  } else {
    return 0.0f;
  }
  if (!std::isfinite(value)) return fallback;
  return std::round(std::clamp(value, 0.0f, 1.0f) * 100.0f) / 100.0f;
}

EarGains ear_gains(float volume, std::string_view ear) {
  // NaN compares false both ways, so clamp alone would keep it.
  const float v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  if (ear == "right") return {0.0f, v};
  if (ear == "left") return {v, 0.0f};
  return {v, v};
}

}  // namespace tolvera
