// Call-capture selection and the wiring report on the fake host and sessions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/supervisor/call_capture.hpp"
#include "engine/supervisor/call_opener.hpp"
#include "platform_fake/audio_sessions.hpp"
#include "platform_fake/fake_audio.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using platform::ProcessLoopbackMode;
using platform::fake::FakeAudioHost;
using platform::fake::FakeAudioSessions;

TEST(ParseProcessTarget, AcceptsOnlyPositive32BitIds) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> pid;
  };
  for (const auto& [text, pid] : std::vector<Case>{
           {"process:123", 123},
           {"process: +5 ", 5},
           {"process:4294967295", 4294967295u},
           {"process:0", std::nullopt},
           {"process:-5", std::nullopt},
           {"process:12a", std::nullopt},
           {"process:4294967296", std::nullopt},
           {"process:", std::nullopt},
           {"process:+", std::nullopt},
           {"process:++5", std::nullopt},
           {"Process:5", std::nullopt},
           {"5", std::nullopt},
       }) {
    EXPECT_EQ(parse_process_target(text), pid) << text;
  }
}

class Selection : public ::testing::Test {
 protected:
  Selection() {
    host_.add_endpoint(AudioDirection::Output, {.id = "phones", .name = "Headphones"});
    host_.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    host_.add_endpoint(AudioDirection::Input, {.id = "mic", .name = "USB Mic"});
    host_.set_default(AudioDirection::Output, "spk");
    state_.ownPid = 4242;
    state_.callPath = std::make_shared<std::atomic<bool>>(true);
    state_.processCaptureTarget = std::make_shared<std::atomic<uint32_t>>(0);
    state_.permissions = std::make_shared<CallCapturePermissions>();
    state_.diagnostics = std::make_shared<RunDiagnostics>();
    auto [ftx, frx] = frame_channel_new();
    frames_ = std::move(frx);
    state_.callHandle = CaptureHandle{
        ftx, capture_flags_new(false, false, 0), capture_meters_new(), playback_queue_new(), {}};
    state_.events = channel_.first;
    state_.phones = OpenEndpoint{"Headphones", 48000, 2, "F32"};
    state_.lowerOriginal = true;
    state_.processCaptureTarget->store(4242);
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    while (auto e = channel_.second.try_recv()) {
      if (auto* log = std::get_if<EngineEvent::Log>(&e->value)) out.push_back(log->line);
    }
    return out;
  }
  std::vector<std::string> modes() { return state_.diagnostics->callCaptureModes.get(); }

  FakeAudioHost host_;
  FakeAudioSessions sessions_;
  DeviceMemory memory_;
  std::shared_ptr<platform::Clock> clock_ = platform::make_system_clock();
  CallCaptureState state_{{host_, memory_}, sessions_, *clock_};
  std::pair<EngineEventSender, EngineEventReceiver> channel_ = engine_event_channel();
  FrameReceiver frames_;
};

TEST_F(Selection, WithoutACallHandleNothingChanges) {
  state_.callHandle.reset();
  EXPECT_EQ(select_call_capture(state_).error(), "sem captura da chamada");
  EXPECT_TRUE(state_.callPath->load());
}

TEST_F(Selection, OwnSpeakerIsNotInThisBuildInAnyCase) {
  state_.callCapture = " TOLVERA:Speaker ";
  EXPECT_EQ(select_call_capture(state_).error(),
            "captura da chamada (Tolvera Speaker): driver Tolvera Audio não compilado (feature "
            "tolvera-driver)");
  EXPECT_FALSE(state_.callPath->load());
}

TEST_F(Selection, LoopbackPrefixAloneTakesTheDefaultOutputWithoutCancellation) {
  state_.callCapture = "loopback:";
  state_.permissions->loopbackCancelAllowed = true;
  ASSERT_TRUE(select_call_capture(state_));
  ASSERT_TRUE(std::holds_alternative<CallLoopbackSlot>(state_.slot));
  EXPECT_FALSE(state_.cancelling);
  EXPECT_EQ(state_.appliedTarget, "loopback:");
  EXPECT_EQ(state_.callDescription.rfind("Speakers (", 0), 0u) << state_.callDescription;
  EXPECT_EQ(modes(), std::vector<std::string>{"loopback"});
}

// The automatic target is our own process in exclude mode; when that capture fails the run
// hears the headphones' loopback with our voice cancelled and never asks again.
TEST_F(Selection, FailedAutomaticProcessCaptureFallsBackOnceForTheRun) {
  state_.permissions->processCaptureAllowed = true;
  state_.permissions->loopbackCancelAllowed = true;
  sessions_.exclude_supported = true;  // supported, but no process source: the open fails
  EXPECT_EQ(effective_call_target(state_), "process:4242");
  ASSERT_TRUE(select_call_capture(state_));
  EXPECT_EQ(logs(), std::vector<std::string>{"captura por processo indisponível (ativação por "
                                             "processo: no such process); usando o som dos fones"});
  EXPECT_EQ(state_.failedPid, 4242u);
  EXPECT_EQ(state_.appliedTarget, "");
  EXPECT_TRUE(state_.cancelling);
  EXPECT_EQ(state_.callDescription.rfind("Headphones (", 0), 0u) << state_.callDescription;
  EXPECT_TRUE(state_.diagnostics->loopRef->enabled);

  ASSERT_TRUE(select_call_capture(state_));
  EXPECT_EQ(sessions_.loopback_requests.size(), 1u);
  EXPECT_EQ(logs(), std::vector<std::string>{"captura da chamada pelo som dos fones (sem captura "
                                             "por processo: a captura desse programa já falhou "
                                             "nesta chamada)"});
  EXPECT_EQ(modes(), (std::vector<std::string>{"loopback+cancelamento", "loopback+cancelamento"}));
}

// The run's opener: its log lines reach the run, and a named program whose capture fails
// still has our own voice cancelled on the headphones' loopback it falls back to.
TEST_F(Selection, OpenerFallsBackFromAFailedNamedProcessWithCancellationAndLogsToTheRun) {
  auto opener = call_audio_opener(
      CallOpenerEnv{.audio = {host_, memory_}, .sessions = sessions_, .clock = *clock_});
  CallCaptureRequest request{.source = "process:77",
                             .phonesName = "Headphones",
                             .cancelOwnVoice = true,
                             .passthrough = nullptr,
                             .handle = state_.callHandle,
                             .diagnostics = state_.diagnostics,
                             .events = channel_.first};
  auto opened = opener->open(request);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->cancelAtOpen);
  EXPECT_EQ(opened->source, "");
  EXPECT_EQ(opened->capture->kind(), CallCaptureKind::OutputLoopback);
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("captura por processo indisponível")) << lines[0];
  EXPECT_EQ(modes(), std::vector<std::string>{"loopback+cancelamento"});
}

TEST_F(Selection, ProcessTargetOfAnotherProgramIsCapturedInIncludeMode) {
  sessions_.include_supported = true;
  sessions_.process_source = host_.default_device(AudioDirection::Output);
  state_.callCapture = "process:77";
  ASSERT_TRUE(select_call_capture(state_));
  ASSERT_TRUE(std::holds_alternative<CallProcessSlot>(state_.slot));
  EXPECT_EQ(std::get<CallProcessSlot>(state_.slot).pid, 77u);
  EXPECT_EQ(sessions_.loopback_requests.at(0).second, ProcessLoopbackMode::IncludeTree);
  EXPECT_EQ(modes(), std::vector<std::string>{"processo"});
}

TEST_F(Selection, ReasonsForHearingTheCallOnTheHeadphones) {
  struct Case {
    bool allowed;
    bool supported;
    uint32_t target;
    uint32_t failed;
    std::string_view reason;
  };
  for (const auto& c : std::vector<Case>{
           {false, true, 4242, 0, "desligada no backoffice"},
           {true, false, 4242, 0, "o PulseAudio não captura tudo menos um programa"},
           {true, true, 0, 0, "programa da chamada não encontrado"},
           {true, true, 4242, 4242, "a captura desse programa já falhou nesta chamada"},
       }) {
    state_.permissions->processCaptureAllowed = c.allowed;
    sessions_.exclude_supported = c.supported;
    state_.processCaptureTarget->store(c.target);
    state_.failedPid = c.failed;
    ASSERT_TRUE(select_call_capture(state_));
    EXPECT_EQ(logs(), std::vector<std::string>{fmt::format(
                          "captura da chamada pelo som dos fones (sem captura por processo: {})",
                          c.reason)});
  }
  EXPECT_TRUE(sessions_.loopback_requests.empty());
}

TEST_F(Selection, OtherTargetsNameAnInputDevice) {
  state_.callCapture = "process:0";
  auto missing = select_call_capture(state_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("captura da chamada: ", 0), 0u) << missing.error();

  state_.callCapture = "usb";
  ASSERT_TRUE(select_call_capture(state_));
  ASSERT_TRUE(std::holds_alternative<CallDeviceSlot>(state_.slot));
  EXPECT_EQ(state_.callDescription.rfind("USB Mic (", 0), 0u) << state_.callDescription;
  EXPECT_EQ(modes(), std::vector<std::string>{"dispositivo"});
}

TEST_F(Selection, WiringLinesCarryTheirKeysAndSuffixes) {
  state_.permissions->loopbackCancelAllowed = true;
  ASSERT_TRUE(select_call_capture(state_));
  state_.callDescription = "call";
  state_.mic = OpenEndpoint{"CABLE Output", 44100, 1, "I16"};
  state_.cable = OpenEndpoint{"Speakers 2", 48000, 2, "F32"};
  state_.hasMicHandle = true;
  state_.micSilent = true;
  state_.systemInput = "in";
  state_.systemOutput = "out";
  state_.phonesNote = "note";
  state_.diagnostics->alert.set(MicAlert{"", std::nullopt, {}, "alert"});
  logs();
  publish_wiring(state_);
  const auto& d = *state_.diagnostics;
  EXPECT_EQ(d.wiring.get(),
            (std::vector<std::string>{"wire.mic\x1f"
                                      "CABLE Output (44100 Hz, 1 ch, I16)\x1f"
                                      "wire.followsDefault",
                                      "wire.cable\x1fSpeakers 2 (48000 Hz, 2 ch, F32)",
                                      "wire.call\x1f"
                                      "call\x1f"
                                      "wire.followsPhones",
                                      "wire.phones\x1fHeadphones (48000 Hz, 2 ch, F32)\x1f"
                                      "wire.followsDefault"}));
  EXPECT_EQ(d.warnings.get(),
            (std::vector<std::string>{
                "o microfone do PulseAudio é um cabo virtual (CABLE Output) e não há outro; "
                "escolha seu microfone real no som do PulseAudio",
                "a saída da voz traduzida não parece um cabo virtual (Speakers 2); modo demo?",
                "note", "alert"}));
  EXPECT_EQ(d.micIssue.get()->kind, "silent");
  EXPECT_EQ(d.micInUse.get(), "CABLE Output");
  EXPECT_EQ(d.defaultOutput.get(), "out");
  auto e = channel_.second.try_recv();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::StateChanged>(e->value));

  // A chosen setting, or a device or process slot, has no suffix.
  state_.callCapture = "loopback:Speakers";
  ASSERT_TRUE(select_call_capture(state_));
  publish_wiring(state_);
  EXPECT_EQ(d.wiring.get().at(2).find("wire.followsPhones"), std::string::npos);
  state_.mic.reset();
  publish_wiring(state_);
  EXPECT_EQ(d.micIssue.get()->kind, "unavailable");
}

}  // namespace
}  // namespace tolvera

namespace tolvera {
namespace {

class Opener : public ::testing::Test {
 protected:
  Opener() {
    host_.add_endpoint(platform::AudioDirection::Output, {.id = "phones", .name = "Headphones"});
    host_.add_endpoint(platform::AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    host_.set_default(platform::AudioDirection::Output, "spk");
    auto [ftx, frx] = frame_channel_new();
    frames_ = std::move(frx);
    request_.handle = CaptureHandle{
        ftx, capture_flags_new(false, false, 0), capture_meters_new(), playback_queue_new(), {}};
    request_.diagnostics = diagnostics_;
  }

  platform::fake::FakeAudioHost host_;
  platform::fake::FakeAudioSessions sessions_;
  DeviceMemory memory_;
  std::shared_ptr<platform::Clock> clock_ = platform::make_system_clock();
  std::shared_ptr<CallCaptureOpener> opener_ = call_audio_opener(
      CallOpenerEnv{.audio = {host_, memory_}, .sessions = sessions_, .clock = *clock_});
  RunDiagnosticsPtr diagnostics_ = std::make_shared<RunDiagnostics>();
  CallCaptureRequest request_;
  FrameReceiver frames_;
};

TEST_F(Opener, BlankSourceIsTheHeadphonesLoopbackWithOurVoiceCancelledWhenAsked) {
  request_.phonesName = "Headphones";
  request_.cancelOwnVoice = true;
  auto opened = opener_->open(request_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->capture->kind(), CallCaptureKind::OutputLoopback);
  EXPECT_FALSE(opened->capture->ended());
  EXPECT_EQ(opened->source, "");
  EXPECT_TRUE(opened->cancelAtOpen);
  EXPECT_EQ(opened->label.rfind("Headphones (", 0), 0u) << opened->label;
  EXPECT_TRUE(diagnostics_->loopRef->enabled);

  opened->capture.reset();
  request_.cancelOwnVoice = false;
  request_.phonesName.clear();
  auto plain = opener_->open(request_);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->cancelAtOpen);
  EXPECT_EQ(plain->label.rfind("Speakers (", 0), 0u) << plain->label;
  EXPECT_EQ(diagnostics_->callCaptureModes.get(),
            (std::vector<std::string>{"loopback+cancelamento", "loopback"}));
}

TEST_F(Opener, MissingDevicesAndAMissingHandleAreClearErrors) {
  request_.source = "Nonexistent Mic";
  auto device = opener_->open(request_);
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().starts_with("captura da chamada: ")) << device.error();
  EXPECT_NE(device.error().find("Nonexistent Mic"), std::string::npos) << device.error();

  request_.source.clear();
  request_.phonesName = "Gone Headphones";
  auto loopback = opener_->open(request_);
  ASSERT_FALSE(loopback);
  EXPECT_TRUE(loopback.error().starts_with("captura da chamada: ")) << loopback.error();

  request_.handle.reset();
  EXPECT_EQ(opener_->open(request_).error(), "sem captura da chamada");
}

}  // namespace
}  // namespace tolvera
