#pragma once
// The PulseAudio backend of the audio layer (works on PipeWire's PulseAudio server too).
//
// - Outputs are sinks, inputs are sources without the monitors of sinks; a monitor is the
//   loopback of its sink (an input stream built on an output device records it).
// - Names are the descriptions, ids the server's names.
// - A default handle resolves the server's default at every use. A stream built on it is
//   opened on the device that is default at that moment and stays there; following a later
//   change is the caller's business (reopen). A default source that is a monitor counts as
//   no default input.
// - Default configurations: the device's rate and channel count, format F32 for both
//   directions. Streams accept I16 or F32; the server converts.
// - RAW capture asks the server to keep its echo canceller out ("filter.suppress"); there
//   is no other processing to switch off.
// - A stream whose device goes away, or whose server dies, reports DeviceInvalidated once
//   through its error callback and stays silent (it is not moved to another device); a
//   playback underrun is reported as Other with a text containing "underrun", at most once
//   a second.
// - Capture callbacks get blocks of exactly 10 ms; playback callbacks fill what the server
//   asks for (the buffer aims at 20 ms).
// - Every stream's callbacks run on the one main-loop thread "audio-pulse"; a paused
//   playback stream answers the server with silence and does not call its data callback.
//   play() and pause() may be called from a callback; there they return without waiting
//   for the server.

#include <memory>

#include "platform/audio.hpp"
#include "platform/audio_sessions.hpp"

namespace tolvera::platform {

std::shared_ptr<AudioHost> make_pulse_audio_host();
std::shared_ptr<AudioSessions> make_pulse_audio_sessions();

}  // namespace tolvera::platform
