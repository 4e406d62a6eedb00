// Programs started through GLib: looked up on PATH, spawned with an argument vector, and
// reaped by GLib's intermediate child so no zombie waits on this process.
#include "platform/launcher.hpp"

#include <glib.h>

#include "platform/linux/backends.hpp"

namespace tolvera::platform {
namespace {

class GlibLauncher final : public ProgramLauncher {
 public:
  std::optional<std::string> find_program(std::string_view name) const override {
    gchar* path = g_find_program_in_path(std::string(name).c_str());
    if (path == nullptr) return std::nullopt;
    std::string found(path);
    g_free(path);
    return found;
  }

  std::expected<void, std::string> start_program(const std::vector<std::string>& argv) override {
    if (argv.empty()) return std::unexpected(std::string("no program to start"));
    std::vector<gchar*> args;
    for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL);
    if (g_spawn_async(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, &error))
      return {};
    std::string text = error != nullptr ? error->message : "the program did not start";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
};

}  // namespace

std::shared_ptr<ProgramLauncher> make_program_launcher() {
  return std::make_shared<GlibLauncher>();
}

}  // namespace tolvera::platform
