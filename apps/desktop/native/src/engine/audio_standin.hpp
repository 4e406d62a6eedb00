#pragma once
// An interim "vq-audio" until the audio supervisor lands: it opens the run's microphone (the
// settings' device, else the default input) into its capture handle and the virtual cable's
// output fed by the out queue, answers the start reply, and holds both until the run drops
// its control channel. No headphones output, no call capture, no device following.

#include "engine/audio_thread.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

AudioSupervisorStart interim_audio_supervisor(platform::App& app);

}  // namespace tolvera
