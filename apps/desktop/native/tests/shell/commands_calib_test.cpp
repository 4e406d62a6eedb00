// The calibration commands through the real dispatcher, with a bare translation run whose
// hold the commands change, on scripted devices.
#include <gtest/gtest.h>

#include <future>

#include "commands_fixture.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using platform::SampleFormat;

class CalibCommands : public test::CommandsTest {
 protected:
  void SetUp() override {
    test::CommandsTest::SetUp();
    auto& audio = fake_.audio();
    audio.add_endpoint(AudioDirection::Input,
                       {.id = "mic", .name = "USB Mic", .config = {{16000, 1, SampleFormat::I16}}});
    audio.set_default(AudioDirection::Input, "mic");
    audio.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    audio.set_default(AudioDirection::Output, "spk");
  }
  void TearDown() override {
    call("calib_cancel");
    test::CommandsTest::TearDown();
  }
  std::pair<bool, bool> held() {
    return of_run([](Engine& run) {
      return std::make_pair(run.micFlags->held.load(), run.callFlags->held.load());
    });
  }
  // The raw bytes of an answer; an error text otherwise.
  std::expected<std::vector<uint8_t>, std::string> bytes(std::string name) {
    std::promise<std::expected<platform::CommandReply, std::string>> answer;
    auto future = answer.get_future();
    platform::CommandInvocation invocation;
    invocation.window_label = "main";
    invocation.command = std::move(name);
    invocation.args_json = "{}";
    invoke_dispatcher(app(), std::move(invocation),
                      [&answer](std::expected<platform::CommandReply, std::string> v) {
                        answer.set_value(std::move(v));
                      });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected("no answer");
    auto v = future.get();
    if (!v) return std::unexpected(v.error());
    if (auto* raw = std::get_if<platform::RawBytes>(&*v)) return raw->bytes;
    return std::unexpected("JSON: " + std::get<std::string>(*v));
  }
};

TEST_F(CalibCommands, ArgumentsAreCheckedBeforeAnyBody) {
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"calib_begin", R"({"idx":-1})"},
           {"calib_begin", R"({"idx":1.5})"},
           {"calib_begin", R"({"idx":4294967296})"},
           {"calib_drop", R"({})"},
           {"calib_end", R"({"idx":1})"},
           {"calib_end", R"({"idx":1,"forced":"yes"})"},
           {"calib_play", R"({"idx":"0"})"},
           {"calib_start", R"({"holdMic":1})"},
       }) {
    const std::string error = err(name, args);
    EXPECT_NE(error.find(name), std::string::npos) << name << " " << args << ": " << error;
    EXPECT_NE(error, "not_started") << name << " " << args;
  }
  EXPECT_EQ(err("calib_status"), "not_started");
  EXPECT_EQ(err("calib_stop"), "not_started");
  EXPECT_EQ(err("calib_wav"), "not_started");
  EXPECT_EQ(err("calib_play", R"({"idx":0})"), "not_started");
  EXPECT_EQ(err("calib_begin", R"({"idx":0})"), "not_started");
  EXPECT_EQ(err("calib_end", R"({"idx":0,"forced":false})"), "not_started");
  EXPECT_EQ(err("calib_drop", R"({"idx":0})"), "not_started");
}

TEST_F(CalibCommands, ACalibrationHoldsTheRunningTranslationUntilItStops) {
  start_bare_run();
  EXPECT_EQ(ok("calib_start", R"({"holdMic":null})"),
            nlohmann::json::parse(R"({"device":"USB Mic","raw":false,"engineRunning":true})"));
  EXPECT_EQ(held(), std::make_pair(false, true));
  EXPECT_EQ(*call("calib_start", R"({"holdMic":true})"),
            R"({"device":"USB Mic","raw":false,"engineRunning":true})");
  EXPECT_EQ(held(), std::make_pair(true, true));

  const auto status = ok("calib_status");
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["levelDb"], -90.0);
  EXPECT_TRUE(status["reading"].is_null());

  EXPECT_TRUE(ok("calib_begin", R"({"idx":7})").is_null());
  auto stream = fake_.audio().last_stream();
  ASSERT_TRUE(stream->push_i16(std::vector<int16_t>(8000, 500)));
  const auto take = ok("calib_end", R"({"idx":7,"forced":true})");
  EXPECT_EQ(take["idx"], 7);
  EXPECT_EQ(take["durationS"], 0.5);
  EXPECT_EQ(take["verdict"], "none");
  EXPECT_EQ(err("calib_end", R"({"idx":7,"forced":true})"), "not_open");

  const auto played = ok("calib_play", R"({"idx":7})");
  EXPECT_EQ(played, 0.5);
  EXPECT_EQ(held(), std::make_pair(false, true));  // held without its microphone
  EXPECT_EQ(err("calib_play", R"({"idx":8})"), "no_take");
  EXPECT_EQ(err("calib_wav"), "still_recording");

  const auto stop = ok("calib_stop");
  EXPECT_EQ(stop["device"], "USB Mic");
  EXPECT_EQ(stop["durationS"], 0.0);  // no good take
  EXPECT_EQ(held(), std::make_pair(false, false));
  EXPECT_EQ(ok("calib_status")["recording"], false);
  EXPECT_EQ(err("calib_begin", R"({"idx":1})"), "stopped");

  auto wav = bytes("calib_wav");
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_TRUE(ok("calib_drop", R"({"idx":7})").is_null());
  EXPECT_EQ(err("calib_play", R"({"idx":7})"), "no_take");

  ASSERT_TRUE(ok("calib_start", R"({"holdMic":true})").is_object());
  EXPECT_TRUE(ok("calib_cancel").is_null());
  EXPECT_EQ(held(), std::make_pair(false, false));
  EXPECT_EQ(err("calib_status"), "not_started");
}

TEST_F(CalibCommands, TheChimeIsPlayedOnTheDefaultOutput) {
  EXPECT_EQ(ok("play_test_sound"), 0.84);
  bool played_on_speakers = false;
  for (const auto& s : fake_.audio().streams())
    played_on_speakers |= s->direction() == AudioDirection::Output && s->endpoint_id() == "spk";
  EXPECT_TRUE(played_on_speakers);
}

}  // namespace
}  // namespace tolvera
