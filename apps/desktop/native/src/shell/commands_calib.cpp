// The calibration commands, the speaker check's chime and the virtual-microphone probe.
#include <nlohmann/json.hpp>

#include "audio/test_playback.hpp"
#include "base/json/write.hpp"
#include "engine/record.hpp"
#include "platform/services.hpp"
#include "settings/store.hpp"
#include "shell/calib.hpp"
#include "shell/commands.hpp"
#include "shell/virtual_mic_probe.hpp"

namespace tolvera {

CalibEnv calib_env(platform::App& app) {
  return CalibEnv{audio_devices(app), app.services().clock(), [&app](bool hold, bool hold_mic) {
                    auto slot = app.try_state<EngSlot>();
                    auto record = slot ? slot->existing() : nullptr;
                    return record && engine_set_hold(*record, hold, hold_mic);
                  }};
}

namespace {

CommandReply seconds_reply(std::expected<float, std::string> seconds) {
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  std::string out;
  json_write_f32(out, *seconds);  // "null" when not finite
  return out;
}

CommandReply null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

}  // namespace

void add_calib_commands(CommandBodies& bodies) {
  bodies["calib_start"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    const bool hold_mic = args.opt_bool("holdMic").value_or(false);
    const bool mic_raw = settings_load(app).micRaw;
    auto reply = calib_start_blocking(app.state<CalibSlot>(), calib_env(app), hold_mic, mic_raw);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return write_calib_start_reply(*reply);
  };
  bodies["calib_cancel"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    calib_cancel_blocking(app.state<CalibSlot>(), calib_env(app));
    return std::string("null");
  };
  bodies["calib_status"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto status = calib_status(app.state<CalibSlot>(), app.services().clock());
    if (!status) return std::unexpected(std::move(status.error()));
    return write_calib_status(*status);
  };
  bodies["calib_begin"] = [](platform::App& app, const CommandArgs& args) {
    return null_or(calib_begin(app.state<CalibSlot>(), args.u32("idx")));
  };
  bodies["calib_end"] = [](platform::App& app, const CommandArgs& args) -> CommandReply {
    auto take = calib_end(app.state<CalibSlot>(), args.u32("idx"), args.boolean("forced"));
    if (!take) return std::unexpected(std::move(take.error()));
    return write_calib_take(*take);
  };
  bodies["calib_drop"] = [](platform::App& app, const CommandArgs& args) {
    return null_or(calib_drop(app.state<CalibSlot>(), args.u32("idx")));
  };
  bodies["calib_stop"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto reply = calib_stop_blocking(app.state<CalibSlot>(), calib_env(app));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return write_calib_stop_reply(*reply);
  };
  bodies["calib_play"] = [](platform::App& app, const CommandArgs& args) {
    return seconds_reply(
        calib_play_blocking(app.state<CalibSlot>(), calib_env(app), args.u32("idx")));
  };
  bodies["calib_wav"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto wav = calib_wav_blocking(app.state<CalibSlot>());
    if (!wav) return std::unexpected(std::move(wav.error()));
    return CommandReply::raw(std::move(*wav));
  };
  bodies["play_test_sound"] = [](platform::App& app, const CommandArgs&) {
    return seconds_reply(play_test_sound_blocking(audio_devices(app), app.services().clock()));
  };
  bodies["first_test_vmic"] = [](platform::App& app, const CommandArgs&) -> CommandReply {
    auto live = first_test_vmic_blocking(audio_devices(app), app.services().clock());
    if (!live) return std::unexpected(std::move(live.error()));
    return std::string(*live ? "true" : "false");
  };
}

}  // namespace tolvera
