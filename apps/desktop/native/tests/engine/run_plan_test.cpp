// The topology of a run for every kind, direction and call-voice mode, with the inputs passed
// through the start checks first, as engine start does.

#include "engine/run_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvera {
namespace {

std::string describe(const RunPlan& p) {
  static constexpr const char* kMic[] = {"none", "out", "feed", "fanout"};
  static constexpr const char* kCall[] = {"none", "in", "voice"};
  static constexpr const char* kGuard[] = {"none", "own", "own+tracks"};
  auto flag = [](const char* name, bool on) {
    return on ? std::string(" ") + name : std::string();
  };
  return "mic=" + std::string(kMic[static_cast<int>(p.mic)]) +
         " call=" + kCall[static_cast<int>(p.call)] +
         " guard=" + kGuard[static_cast<int>(p.callGuard)] + flag("original", p.original) +
         flag("ownSession", p.ownSession) + flag("lowerOriginal", p.lowerOriginal) +
         flag("tickets", p.tickets) + flag("room", p.roomSession) +
         flag("participant", p.roomParticipant) + flag("keepRoomFrames", p.keepRoomFrames) +
         flag("callVoice", p.callVoice) + flag("outSession", p.outSession) +
         flag("inSession", p.inSession) + flag("micGatesOnOut", p.micGatesOnOut) +
         flag("fanoutOut", p.fanoutOut) + flag("fanoutCable", p.fanoutCable) + flag("ptt", p.ptt);
}

struct Inputs {
  const char* role = nullptr;  // none: no room join
  const char* callVoice = "translated";
  bool out = true;
  bool in = true;
  bool original = false;
  bool firstTest = false;
  bool ownSpeaker = false;  // the call is captured from our own speaker
  bool ptt = true;          // push-to-talk with keys
  bool ticket = true;
};

struct Row {
  const char* name;
  Inputs in;
  RunPlan expected;
};

using M = MicFeed;
using C = CallFeed;
using G = EchoGuard;

const Row kRows[] = {
    {"plain, both directions",
     {},
     {.ownSession = true,
      .lowerOriginal = true,
      .tickets = true,
      .outSession = true,
      .inSession = true,
      .mic = M::OutSession,
      .micGatesOnOut = true,
      .call = C::InSession,
      .callGuard = G::OwnQueues,
      .ptt = true}},
    {"plain, out only, no ticket",
     {.in = false, .ticket = false},
     {.ownSession = true,
      .outSession = true,
      .mic = M::OutSession,
      .micGatesOnOut = true,
      .ptt = true}},
    {"plain, in only from our own speaker",
     {.out = false, .ownSpeaker = true},
     {.ownSession = true,
      .lowerOriginal = true,
      .tickets = true,
      .inSession = true,
      .call = C::InSession,
      .callGuard = G::None}},
    {"plain first test",
     {.firstTest = true},
     {.lowerOriginal = true,
      .tickets = true,
      .outSession = true,
      .inSession = true,
      .mic = M::OutSession,
      .micGatesOnOut = true,
      .call = C::InSession,
      .callGuard = G::OwnQueues,
      .ptt = true}},
    {"plain, always on",
     {.ptt = false},
     {.ownSession = true,
      .lowerOriginal = true,
      .tickets = true,
      .outSession = true,
      .inSession = true,
      .mic = M::OutSession,
      .micGatesOnOut = true,
      .call = C::InSession,
      .callGuard = G::OwnQueues}},
    {"original: no tickets even when given",
     {.original = true},
     {.original = true, .mic = M::PlaybackFeed, .ptt = true}},
    {"listener, call voice auto",
     {.role = "listener", .callVoice = "auto"},
     {.tickets = true, .roomSession = true, .keepRoomFrames = true}},
    {"listener, call voice original",
     {.role = "listener", .callVoice = "original"},
     {.tickets = true, .roomSession = true, .keepRoomFrames = true}},
    {"listener, call voice translated",
     {.role = "listener"},
     {.tickets = true, .roomSession = true, .keepRoomFrames = true}},
    {"participant, call voice auto",
     {.role = "participant", .callVoice = "auto"},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .callVoice = true,
      .mic = M::RoomFanout,
      .micGatesOnOut = true,
      .call = C::CallVoice,
      .callGuard = G::OwnQueuesAndTracks,
      .ptt = true}},
    {"participant, call voice original",
     {.role = "participant", .callVoice = "original"},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .mic = M::RoomFanout,
      .fanoutCable = true,
      .ptt = true}},
    {"participant, call voice translated",
     {.role = "participant"},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .outSession = true,
      .mic = M::RoomFanout,
      .micGatesOnOut = true,
      .fanoutOut = true,
      .ptt = true}},
    {"participant without out, call voice auto",
     {.role = "participant", .callVoice = "auto", .out = false},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .mic = M::RoomFanout,
      .micGatesOnOut = true,
      .ptt = true}},
    {"participant without out, call voice original",
     {.role = "participant", .callVoice = "original", .out = false},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .mic = M::RoomFanout,
      .fanoutCable = true,
      .ptt = true}},
    {"participant without out, call voice translated",
     {.role = "participant", .out = false},
     {.tickets = true,
      .roomSession = true,
      .roomParticipant = true,
      .mic = M::RoomFanout,
      .micGatesOnOut = true,
      .ptt = true}},
};

TEST(PlanRun, EveryKindDirectionAndCallVoice) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Settings settings;
    settings.serverUrl = "wss://server.test";
    settings.translateOut = row.in.out;
    settings.translateIn = row.in.in;
    settings.voiceMode = row.in.original ? "original" : "translated";
    settings.firstTest = row.in.firstTest;
    settings.callCapture = row.in.ownSpeaker ? "Tolvera:Speaker" : "";
    settings.activation = row.in.ptt ? "ptt" : "always";
    std::optional<SalaJoin> join;
    if (row.in.role) {
      join.emplace();
      join->room = "abcd";
      join->role = row.in.role;
      join->speaks = "pt";
      join->hears = "en";
      join->callVoice = row.in.callVoice;
    }
    auto kind = start_checks(settings, row.in.ticket, join);
    ASSERT_TRUE(kind.has_value()) << kind.error().text;
    RunPlan plan = plan_run(*kind, settings, join, row.in.ticket);
    EXPECT_EQ(describe(plan), describe(row.expected));
    EXPECT_TRUE(plan == row.expected) << "a member describe() leaves out differs";
  }
}

// Push-to-talk needs keys as well as the "ptt" activation.
TEST(PlanRun, PushToTalkWithoutKeysStaysOff) {
  Settings settings;
  settings.activation = "ptt";
  settings.pttKeys.clear();
  EXPECT_FALSE(plan_run(RunKind::Plain, settings, std::nullopt, false).ptt);
  settings.pttKeys = {"F9"};
  EXPECT_TRUE(plan_run(RunKind::Plain, settings, std::nullopt, false).ptt);
}

}  // namespace
}  // namespace tolvera
