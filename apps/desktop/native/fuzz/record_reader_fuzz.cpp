// Feeds arbitrary text through the bounded parser, the strict record readers and
// normalisation. Whatever reads must write back and read again to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/read.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/settings.hpp"

namespace {

using namespace tolvera;

bool all_finite(const Settings& s) {
  return std::isfinite(s.monitor.volume) && std::isfinite(s.barScale) &&
         std::isfinite(s.originalBedLevel) && std::isfinite(s.captionLevel);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  (void)app_notification_read(*value);
  (void)bounds_from_value(*value);
  (void)voice_entries_from_value(*value);
  (void)json::read_command_arg("save_settings", "settings", *value, settings_from_value);

  auto settings = settings_from_value(*value);
  if (!settings) {
    check(!settings.error().empty());
    return 0;
  }
  // Normalisation repairs whatever was read into a record that always writes back whole.
  static const platform::fake::FakeEnvironment env;
  auto normalised = settings_normalize(env, *settings);
  check(all_finite(normalised) && normalised.otherLang.empty());
  check(!normalised.otherLangs.empty() && normalised.otherLangs.size() <= 3);
  check(settings_from_value(*json::parse(settings_to_json_text(normalised))) == normalised);

  settings->otherLang.clear();  // read, never written
  if (!all_finite(*settings)) return 0;

  auto again = json::parse(settings_to_json_text(*settings));
  check(again.has_value());
  auto from_text = settings_from_value(*again);
  check(from_text.has_value() && *from_text == *settings);

  auto stored = settings_to_value(*settings);
  check(stored.has_value());
  auto reparsed = json::parse(stored->dump(2));
  check(reparsed.has_value());
  auto from_value = settings_from_value(*reparsed);
  check(from_value.has_value() && *from_value == *settings);
  return 0;
}
