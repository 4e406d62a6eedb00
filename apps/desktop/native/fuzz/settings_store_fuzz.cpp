// Arbitrary bytes as the settings file: whatever loads must save, the saved file must load
// back to the same record, and the copies of a damaged file stay bounded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform_fake/fake_services.hpp"
#include "platform_fake/recording_app.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvera;

fs::path g_root;
fs::path g_folder;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char base[] = "/tmp/tolvera-settings-fuzz-XXXXXX";
  check(::mkdtemp(base) != nullptr, "temporary folder");
  g_root = base;
  g_folder = g_root / "config";  // the fake bundle's store folder
  fs::create_directories(g_folder);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::fake::FakeServices fake(g_root);  // no overrides, system language en-US
  static platform::fake::RecordingApp app(fake.shared());
  const fs::path file = g_folder / "settings.json";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g_folder, ec)) {
    if (entry.path().filename() != "protect.key") fs::remove_all(entry.path(), ec);
  }
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fake.restart_store();

  const Settings loaded = settings_load(app);
  check(settings_save(app, loaded).has_value(), "what loads saves");
  fake.restart_store();
  // A load normalises once more, and normalisation may take a second pass to settle the
  // target language; apart from that the file gives back exactly what was saved.
  check(settings_load(app) == settings_normalize(fake.services().env(), loaded),
        "what saves loads back the same");

  int files = 0;
  for (auto it = fs::directory_iterator(g_folder, ec); it != fs::directory_iterator(); ++it)
    ++files;
  check(files <= 3, "copies bounded");  // the file, its key and at most one copy of this input
  return 0;
}
