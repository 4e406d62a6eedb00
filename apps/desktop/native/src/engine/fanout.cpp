#include "engine/fanout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/rt/channel_asio.hpp"
#include "engine/call_voice.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace tolvera {
namespace {

namespace asio = boost::asio;

template <class OnFrame>
rt::TaskHandle frame_task(platform::Runtime& runtime, FrameReceiver input, OnFrame on_frame) {
  auto [handle, done] = rt::task_handle_new();
  auto strand = asio::make_strand(platform::io_context(runtime));
  asio::co_spawn(
      strand,
      [input = std::move(input), on_frame = std::move(on_frame),
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        // One watch for the whole task: waits on an empty channel reuse its descriptor.
        rt::ChannelWatch watch(co_await asio::this_coro::executor, input.shared_core(), nullptr);
        for (;;) {
          auto frame = co_await rt::async_receive(input, watch);
          if (!frame) break;
          on_frame(*frame);
        }
        // Release the input first, then the outputs (they close for their sessions).
        { FrameReceiver drop = std::move(input); }
        { OnFrame drop = std::move(on_frame); }
        done.finish();
      },
      asio::detached);
  return handle;
}

}  // namespace

void mic_frame_fanout_step(const Frame& frame, const FanoutOutputs& out) {
  if (out.extra) (void)try_send_frame(*out.extra, frame);
  if (out.callVoice) call_voice_offer_frame(*out.callVoice, frame);
  if (out.cable) playback_queue_append(*out.cable, frame);
  (void)try_send_frame(out.main, frame);
}

rt::TaskHandle mic_frame_fanout_task(platform::Runtime& runtime, FrameReceiver input,
                                     FanoutOutputs out) {
  return frame_task(runtime, std::move(input), [out = std::move(out)](const Frame& frame) {
    mic_frame_fanout_step(frame, out);
  });
}

rt::TaskHandle playback_feed_task(platform::Runtime& runtime, FrameReceiver input,
                                  PlaybackQueuePtr queue) {
  return frame_task(runtime, std::move(input), [queue = std::move(queue)](const Frame& frame) {
    playback_queue_append(*queue, frame);
  });
}

}  // namespace tolvera
