// The first-sentence test's commands (the virtual-microphone probe is with the calibration's).
#include "base/json/write.hpp"
#include "platform/services.hpp"
#include "shell/commands.hpp"
#include "shell/first_test.hpp"

namespace tolvera {

void add_first_test_commands(CommandBodies& bodies) {
  bodies["first_test_start"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto started = first_test_start_blocking(app);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::string("null");
  };
  bodies["first_test_listening"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    first_test_listening(app);
    return std::string("null");
  };
  bodies["first_test_status"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    return first_test_status(app);
  };
  bodies["first_test_stop"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    first_test_stop_blocking(app);
    return std::string("null");
  };
  bodies["first_test_replay"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    const std::vector<int16_t> samples = first_test_recording_copy(app);
    auto played = first_test_replay_blocking(audio_devices(app), app.services().clock(), samples);
    if (!played) return std::unexpected(std::move(played.error()));
    std::string out;
    json_write_f32(out, *played);
    return out;
  };
}

}  // namespace tolvera
