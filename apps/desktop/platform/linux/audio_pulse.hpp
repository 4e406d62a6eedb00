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
//   asks for (the server keeps 50 ms queued and asks again every 20 ms). A capture of a
//   sink's monitor takes what the server sent at most once every 10 ms, on the monotonic
//   clock's 10 ms boundaries, so its callbacks come in short runs (pulse_loop.hpp).
// - Device queries run on the host's connection (thread "audio-pulse"); every stream has a
//   connection and main-loop thread of its own ("audio-pulse-out", "audio-pulse-in"), so its
//   callbacks never wait for a query or for another stream. A stream's thread asks for a low
//   real-time priority (round-robin 3, below the server's) where the process may have it. A paused
//   playback stream answers the server with silence and does not call its data callback. play() and
//   pause() may be called from the stream's own callbacks; there they return without waiting for
//   the server. A stream is never destroyed from its own callbacks.
// - An exception out of a callback is contained (that period is silent) and reported through
//   platform/fault.hpp, once per stream and callback; a failed data callback is also reported
//   to the stream's error callback (Other).
// - Every operation has one deadline (PulseOptions::timeout) for all it asks the server; a
//   server that does not answer fails the operations that follow at once for a while.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/linux/backends.hpp"
#include "pulse_context.hpp"

namespace tolvera::platform {

// A capture of what one sink input plays (the sink's monitor limited to that stream), on a
// connection of its own, with the capture rules above. The stream fails when the sink input
// goes away. Not started.
std::expected<std::unique_ptr<AudioStream>, std::string> open_sink_input_monitor(
    const pulse::ContextOptions& options, const pulse::Endpoint& sink, uint32_t sink_input,
    const StreamConfig& config, InputCallback data, StreamErrorCallback error);

}  // namespace tolvera::platform
