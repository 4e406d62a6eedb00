#include <gtest/gtest.h>

#include "engine/vcam/state.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

struct LogCapture {
  std::vector<std::string> lines;
  log::Sink previous;
  LogCapture() {
    previous = log::set_sink([this](const log::Record& r) {
      if (r.target == "tolvera_translate_lib::vcam") lines.emplace_back(r.message);
    });
  }
  ~LogCapture() { log::set_sink(previous); }
};

std::vector<uint8_t> tagged(uint8_t tag) {
  return {tag};
}

std::vector<int> queued(VcamShared& shared) {
  return shared.face_frames.with([](const auto& frames) {
    std::vector<int> out;
    for (const auto& f : frames) out.push_back(f.jpeg[0]);
    return out;
  });
}

TEST(VcamState, AFreshRecordsStatusAsThePagesReadIt) {
  VcamShared shared;
  EXPECT_EQ(vcam_status_json(vcam_status_snapshot(shared)),
            R"({"supported":false,"installed":false,"backend":"v4l2","enabled":false,)"
            R"("state":"notInstalled","source":"camera","cameraId":null,"inUse":false,)"
            R"("avatarReady":false,"bankReady":false,"bankAvatar":null,"face":"off",)"
            R"("faceVideo":"ok","width":1280,"height":720,"fps":0,"delayMs":0,)"
            R"("delayTargetMs":0,"error":null,"setupCommand":""})");
  VcamStatus s;
  s.camera_id = "a\"b";
  s.error = VcamError{"busy", "V-VC04"};
  std::string json = vcam_status_json(s);
  EXPECT_NE(json.find(R"("cameraId":"a\"b")"), std::string::npos);
  EXPECT_NE(json.find(R"("error":{"code":"busy","support":"V-VC04"})"), std::string::npos);
}

TEST(VcamState, InitialStateFollowsTheInstallation) {
  Prefs on{true, VcamSource::BankAvatar, "2"};
  struct Case {
    CameraSupport support;
    bool enabled;
    VcamState state;
  } cases[] = {
      {{true, true, false, Backend::V4l2}, true, VcamState::Starting},
      {{true, true, false, Backend::V4l2}, false, VcamState::Off},
      {{false, false, true, Backend::V4l2}, true, VcamState::NeedsApproval},
      {{false, false, false, Backend::V4l2}, true, VcamState::NotInstalled},
  };
  for (const Case& c : cases) {
    Prefs p = on;
    p.enabled = c.enabled;
    VcamStatus s = vcam_initial_status(p, c.support);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.camera_id, "2");
    EXPECT_EQ(s.source, VcamSource::BankAvatar);
  }
}

TEST(VcamState, StateChangesAreLoggedOnceAndEqualStatusesNotAtAll) {
  VcamShared shared({true, true, false, Backend::V4l2});
  LogCapture log;
  vcam_update_status(shared, [](VcamStatus& s) { s.state = VcamState::Starting; });
  vcam_update_status(shared, [](VcamStatus& s) { s.state = VcamState::Live; });
  vcam_update_status(shared, [](VcamStatus& s) { s.state = VcamState::Live; });
  vcam_update_status(shared, [](VcamStatus& s) {
    s.state = VcamState::Busy;
    s.error = VcamError{"busy", "V-VC04"};
  });
  vcam_set_face(shared, FaceState::Live, FaceVideo::Late);  // no state or error change
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "[vcam] Off -> Starting None");
  EXPECT_EQ(log.lines[1], "[vcam] Starting -> Live None");
  EXPECT_EQ(log.lines[2],
            R"([vcam] Live -> Busy Some(VcamError { code: "busy", support: "V-VC04" }))");
  EXPECT_EQ(vcam_status_snapshot(shared).face_video, FaceVideo::Late);
}

TEST(VcamState, FaceFramesStayInDueOrderAndBounded) {
  VcamShared shared;
  face_frame_push(shared, tagged(1), 10);
  face_frame_push(shared, tagged(2), 5);
  face_frame_push(shared, tagged(3), 10);  // equal times keep arrival order
  face_frame_push(shared, tagged(4), 7);
  EXPECT_EQ(queued(shared), (std::vector<int>{2, 4, 1, 3}));
  // Three due at 9 come out, oldest first.
  face_frame_push(shared, tagged(5), 9);
  std::vector<TimedFaceFrame> due{{0, {42}}};
  face_frame_take_due(shared, 9, due);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].jpeg[0], 2);
  EXPECT_EQ(due[2].jpeg[0], 5);
  EXPECT_EQ(due[2].due_ms, 9);
  EXPECT_EQ(queued(shared), (std::vector<int>{1, 3}));
  face_frame_take_due(shared, 9, due);
  EXPECT_TRUE(due.empty());
  for (int i = 0; i < 30; ++i) face_frame_push(shared, tagged(100 + i), 100 + i);
  auto kept = queued(shared);
  ASSERT_EQ(kept.size(), kFaceFrameLimit);
  EXPECT_EQ(kept.front(), 106);
  face_frame_push(shared, tagged(9), 1);  // earliest of all: dropped at once
  EXPECT_EQ(queued(shared), kept);
  vcam_set_face(shared, FaceState::Live, FaceVideo::Ok);
  EXPECT_EQ(queued(shared).size(), kFaceFrameLimit);
  vcam_set_face(shared, FaceState::Starting, FaceVideo::Ok);
  EXPECT_TRUE(queued(shared).empty());
}

TEST(VcamState, SourceTextsAreExact) {
  EXPECT_EQ(vcam_source_parse("own_avatar"), VcamSource::OwnAvatar);
  auto wrong = vcam_source_parse("Camera");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "unknown variant `Camera`, expected one of `camera`, `own_avatar`, `bank_avatar`");
  EXPECT_EQ(prefs_debug({true, VcamSource::BankAvatar, "1"}),
            R"(Prefs { enabled: true, source: BankAvatar, camera_id: Some("1") })");
}

}  // namespace
}  // namespace tolvera
