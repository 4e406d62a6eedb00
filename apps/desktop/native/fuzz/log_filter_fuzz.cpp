// Arbitrary text as the TOLVERA_LOG filter: parsing never fails, and no record passes the
// filter at a level above the most verbose one it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/logfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvera;
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  auto filter = LogFilter::parse(spec, &warnings);
  const log::Level levels[] = {log::Level::Error, log::Level::Warn, log::Level::Info,
                               log::Level::Debug, log::Level::Trace};
  // Targets taken from the directive text itself as well, so directives that name them match.
  std::vector<std::string_view> targets = {"", "tolvera_translate_lib::vault",
                                           "tolvera_platform::kv_store"};
  size_t eq = spec.find_first_of("=,/");
  targets.push_back(spec.substr(0, eq));
  for (auto target : targets) {
    for (auto level : levels) {
      if (filter.allows(level, target, spec) &&
          static_cast<int>(level) > static_cast<int>(filter.max_level()))
        std::abort();
    }
  }
  return 0;
}
