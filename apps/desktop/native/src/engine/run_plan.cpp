#include "engine/run_plan.hpp"

#include "settings/device_names.hpp"

namespace tolvera {

RunPlan plan_run(RunKind kind, const Settings& settings, const std::optional<SalaJoin>& join,
                 bool has_ticket) {
  const bool original = kind == RunKind::Original;
  const bool plain = kind == RunKind::Plain;
  const bool participant = kind == RunKind::RoomParticipant;
  RunPlan plan;
  plan.original = original;
  plan.ownSession = plain && !settings.firstTest;
  plan.lowerOriginal = plain && settings.translateIn;
  plan.tickets = has_ticket && !original;

  if (join) {
    plan.roomSession = true;
    plan.roomParticipant = participant;
    plan.callVoice = participant && join->callVoice == "auto" && settings.translateOut;
    if (participant) {
      // "original": the call hears the microphone itself, through the cable's queue.
      const bool cableVoice = join->callVoice == "original";
      plan.mic = MicFeed::RoomFanout;
      plan.micGatesOnOut = !cableVoice;
      plan.fanoutCable = cableVoice;
      plan.fanoutOut = settings.translateOut && !plan.callVoice;
    } else {
      plan.keepRoomFrames = true;
    }
  }
  if (original) {
    plan.mic = MicFeed::PlaybackFeed;
    plan.micGatesOnOut = false;
  }
  plan.outSession = settings.translateOut && !plan.callVoice;
  if (plan.outSession && !plan.fanoutOut) {
    plan.mic = MicFeed::OutSession;
    plan.micGatesOnOut = true;
  }
  if (settings.translateIn) {
    plan.inSession = true;
    plan.call = CallFeed::InSession;
    // Our own playback leaks into the call's sound unless the call is captured from our own
    // speaker, whose sound is exactly what we play.
    plan.callGuard =
        is_own_speaker_ref(settings.callCapture) ? EchoGuard::None : EchoGuard::OwnQueues;
  } else if (plan.callVoice) {
    // The room's voices leak into the call's sound like our own.
    plan.call = CallFeed::CallVoice;
    plan.callGuard = plan.roomSession ? EchoGuard::OwnQueuesAndTracks : EchoGuard::OwnQueues;
  }
  plan.ptt = settings.activation == "ptt" && !settings.pttKeys.empty() &&
             (settings.translateOut || original || participant);
  return plan;
}

}  // namespace tolvera
