#include "engine/supervisor/audio_thread.hpp"

#include <memory>

namespace tolvera {

AudioSupervisorStart audio_supervisor_start(std::function<SupervisorEnv()> env) {
  return
      [env = std::move(env)](AudioThreadCtx ctx, rt::StopReceiver control, AudioReplySender reply) {
        // spawn_named_thread wants a copyable body; the move-only parts travel in one box.
        struct Box {
          AudioThreadCtx ctx;
          rt::StopReceiver control;
          AudioReplySender reply;
        };
        auto box = std::make_shared<Box>(Box{std::move(ctx), std::move(control), std::move(reply)});
        return spawn_named_thread("vq-audio", [env, box] {
          auto reply = std::make_shared<AudioReplySender>(std::move(box->reply));
          audio_supervisor(std::move(box->ctx), env(), std::move(box->control),
                           [reply](SupervisorReply r) { (void)reply->send(std::move(r)); });
        });
      };
}

}  // namespace tolvera
