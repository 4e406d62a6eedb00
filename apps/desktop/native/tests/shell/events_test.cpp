// Events to the pages: names are checked before anything is sent, labels route, text
// payloads are JSON strings.
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include "platform_fake/recording_app.hpp"

namespace tolvera {
namespace {

TEST(Events, MalformedNamesAreRefusedAndReachNobody) {
  platform::fake::RecordingApp app;
  for (std::string_view bad : {"", "vq://meeting close", "vq://state!", "vq://é", "vq://x\n"}) {
    EXPECT_FALSE(emit_event(app, bad)) << bad;
    EXPECT_FALSE(emit_event_to(app, "main", bad)) << bad;
    EXPECT_FALSE(emit_text_event_alt(app, bad, "t")) << bad;
  }
  EXPECT_TRUE(app.events().empty());
}

TEST(Events, NamesOfTheProductAreAccepted) {
  platform::fake::RecordingApp app;
  EXPECT_TRUE(emit_event(app, "vq://state"));
  EXPECT_TRUE(emit_event(app, "vcam-status"));
  EXPECT_TRUE(emit_event(app, "deep-link://new-url"));
  ASSERT_EQ(app.events().size(), 3u);
  EXPECT_EQ(app.events()[0].payload_json, "null");
  EXPECT_FALSE(app.events()[0].label);
}

TEST(Events, LabelledEventReachesOnlyThatWindow) {
  platform::fake::RecordingApp app;
  ASSERT_TRUE(emit_event_to(app, "main", "vq://meeting-close"));
  ASSERT_TRUE(emit_event(app, "vq://auth"));
  EXPECT_EQ(app.received_by("main").size(), 2u);
  auto login = app.received_by("login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].name, "vq://auth");
}

TEST(Events, TextPayloadIsAJsonString) {
  platform::fake::RecordingApp app;
  ASSERT_TRUE(emit_text_event_alt(app, "vq://toast", "link-copied"));
  ASSERT_TRUE(emit_text_event_alt(app, "vq://log", ""));
  ASSERT_TRUE(emit_text_event_alt(app, "vq://log", "reunião \"fechada\"\n"));
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload_json, "\"link-copied\"");
  EXPECT_EQ(events[1].payload_json, "\"\"");
  EXPECT_EQ(events[2].payload_json, "\"reunião \\\"fechada\\\"\\n\"");
  // A text that is not valid UTF-8 cannot be serialised: nothing is sent.
  EXPECT_FALSE(emit_text_event_alt(app, "vq://log", "bad\xff"));
  EXPECT_EQ(app.events().size(), 3u);
}

}  // namespace
}  // namespace tolvera
