// The microphone test's commands: record, play back, forget; and the echo test.
#include "base/json/write.hpp"
#include "platform/services.hpp"
#include "settings/store.hpp"
#include "shell/commands.hpp"
#include "shell/device_warnings.hpp"
#include "shell/echo_test.hpp"
#include "shell/mic_test.hpp"

namespace tolvera {

void add_mictest_commands(CommandBodies& bodies) {
  bodies["mic_test_record"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    const std::string device = args.text("device");
    const std::string phase = args.text("phase");
    const float seconds = args.number("seconds");
    const bool raw = settings_load(app).micRaw;
    std::expected<MicTestResult, std::string> result;
    {
      // A running translation is paused for the test, and resumes on every way out.
      TranslationPauseGuard pause(app);
      result = mic_test_record_blocking(app.state<MicTestSlot>(), audio_devices(app),
                                        app.services().clock(), device, phase, seconds, raw);
    }
    if (!result) return std::unexpected(std::move(result.error()));
    return write_mic_test_result(*result);
  };
  bodies["mic_test_play"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    const std::string output = args.text("output");
    std::expected<float, std::string> played;
    {
      TranslationPauseGuard pause(app);
      played = mic_test_play_blocking(app.state<MicTestSlot>(), audio_devices(app),
                                      app.services().clock(), output);
    }
    if (!played) return std::unexpected(std::move(played.error()));
    std::string out;
    json_write_f32(out, *played);
    return out;
  };
  bodies["mic_test_echo"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    const std::string input = args.text("input");
    const std::string output = args.text("output");
    std::expected<EchoTestResult, std::string> result;
    {
      TranslationPauseGuard pause(app);
      result = mic_test_echo_blocking(audio_devices(app), app.services().clock(), input, output);
    }
    if (!result) return std::unexpected(std::move(result.error()));
    return write_echo_test_result(*result);
  };
  bodies["mic_test_clear"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    mic_test_clear(app.state<MicTestSlot>());
    return std::string("null");
  };
}

}  // namespace tolvera
