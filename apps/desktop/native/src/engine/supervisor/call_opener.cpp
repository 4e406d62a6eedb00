#include "engine/supervisor/call_opener.hpp"

#include <utility>
#include <variant>

#include "engine/supervisor/call_capture.hpp"

namespace tolvera {
namespace {

class SelectedCall final : public CallCapture {
 public:
  explicit SelectedCall(CallCaptureSlot slot) : slot_(std::move(slot)) {}
  CallCaptureKind kind() const override {
    if (std::holds_alternative<CallDeviceSlot>(slot_)) return CallCaptureKind::Input;
    if (std::holds_alternative<CallProcessSlot>(slot_)) return CallCaptureKind::Process;
    return CallCaptureKind::OutputLoopback;
  }
  bool ended() const override {
    const auto* process = std::get_if<CallProcessSlot>(&slot_);
    return process && process->handle.ended();
  }

 private:
  CallCaptureSlot slot_;
};

class CallAudioOpener final : public CallCaptureOpener {
 public:
  explicit CallAudioOpener(CallOpenerEnv env) : env_(std::move(env)) {}

  std::expected<OpenedCallCapture, std::string> open(const CallCaptureRequest& request) override {
    if (!request.handle) return std::unexpected(std::string("sem captura da chamada"));
    CallCaptureState state(env_.audio, env_.sessions, env_.clock);
    state.ownPid = env_.ownPid;
    state.processes = env_.processes;
    state.duck = env_.duck;
    state.callCapture = request.source;
    state.callHandle = request.handle;
    state.diagnostics = request.diagnostics;
    state.events = request.events;
    if (!request.phonesName.empty()) state.phones = OpenEndpoint{request.phonesName, 0, 0, {}};
    // The supervisor already chose between a process and the headphones, and says why; the
    // selection's own automatic process choice stays off. Cancellation follows the request
    // alone, also on the headphones' loopback a failed process capture falls back to.
    state.permissions = std::make_shared<CallCapturePermissions>();
    state.permissions->loopbackCancelAllowed.store(request.cancelOwnVoice);
    state.lowerOriginal = request.cancelOwnVoice;
    state.explainAutomaticSkip = false;

    if (auto selected = select_call_capture(state); !selected)
      return std::unexpected(std::move(selected.error()));
    OpenedCallCapture opened;
    opened.label = state.callDescription;
    opened.source = state.appliedTarget;
    opened.cancelAtOpen = state.cancelling;
    opened.capture = std::make_unique<SelectedCall>(std::move(state.slot));
    return opened;
  }

 private:
  CallOpenerEnv env_;
};

}  // namespace

std::shared_ptr<CallCaptureOpener> call_audio_opener(CallOpenerEnv env) {
  return std::make_shared<CallAudioOpener>(std::move(env));
}

}  // namespace tolvera
