// The sound settings command. The Windows sound page has no address on Linux: the desktop's
// own settings program is started in its place.
#include <string>
#include <vector>

#include "platform/linux/backends.hpp"
#include "platform/log.hpp"
#include "shell/commands.hpp"
#include "shell/sound_settings.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::commands";

struct Candidate {
  std::string_view program;
  std::vector<std::string> args;
};

}  // namespace

std::expected<void, std::string> open_sound_settings(platform::ProgramLauncher& launcher) {
  const Candidate candidates[] = {{"pavucontrol", {}}, {"gnome-control-center", {"sound"}}};
  for (const auto& candidate : candidates) {
    auto path = launcher.find_program(candidate.program);
    if (!path) continue;
    std::vector<std::string> argv{*path};
    argv.insert(argv.end(), candidate.args.begin(), candidate.args.end());
    auto started = launcher.start_program(argv);
    if (!started)
      log::warn(kLogTarget, "sound settings: {} did not start: {}", candidate.program,
                started.error());
    return started;
  }
  return std::unexpected(std::string(kNoSoundSettings));
}

std::shared_ptr<platform::ProgramLauncher> program_launcher(platform::App& app) {
  if (auto slot = app.try_state<ProgramLauncherSlot>(); slot && slot->launcher)
    return slot->launcher;
  static const std::shared_ptr<platform::ProgramLauncher> system =
      platform::make_program_launcher();
  return system;
}

void add_sound_commands(CommandBodies& bodies) {
  bodies["open_sound_settings"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto opened = open_sound_settings(*program_launcher(app));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::string("null");
  };
}

}  // namespace tolvera
