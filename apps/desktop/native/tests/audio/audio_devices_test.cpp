// Device lookup, default following and the device report against the fake audio host. Each
// test has its own host and device memory: nothing remembered outlives it.
#include <gtest/gtest.h>

#include <memory>

#include "audio/devices.hpp"
#include "platform_fake/fake_audio.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AudioDirection;
using platform::fake::FakeAudioHost;
using platform::fake::FakeEndpointSpec;

constexpr auto In = AudioDirection::Input;
constexpr auto Out = AudioDirection::Output;

class AudioDevicesTest : public ::testing::Test {
 protected:
  AudioDevices audio() { return {*host_, memory_}; }

  void add(AudioDirection d, std::string id, std::string name) {
    host_->add_endpoint(d, FakeEndpointSpec{.id = std::move(id), .name = std::move(name)});
  }
  static std::string id_of(const AudioDevicePtr& device) {
    auto id = device->id();
    return id ? *id : "<" + id.error() + ">";
  }

  std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
  DeviceMemory memory_;
};

// ---- find_audio_device ----

TEST_F(AudioDevicesTest, FindTriesExactThenNormalisedThenContains) {
  add(In, "a", "Microfone (USB Audio) 2");
  add(In, "b", "2- Microfone (USB Audio)");
  add(In, "c", "Microfone (USB Audio)");
  add(In, "d", "Áudio");
  add(In, "e", "CABLE Output (VB-Audio Virtual Cable)");
  struct Case {
    const char* wanted;
    const char* id;
  };
  const Case cases[] = {
      {"microfone (usb audio)", "c"},     // exact (letter case ignored) wins over contains
      {"Microfone (3- USB Audio)", "b"},  // normalised equality, first in enumeration order
      {"  usb audio ", "a"},              // trimmed containment
      {"Ã¡udio", "d"},                    // double-encoded name repaired
      {"cable output", "e"},              // virtual devices can be named explicitly
      {"(usb audio) 2", "a"},
  };
  for (const auto& c : cases) {
    auto found = find_audio_device(audio(), c.wanted, In);
    ASSERT_TRUE(found) << c.wanted << ": " << found.error();
    EXPECT_EQ(id_of(*found), c.id) << c.wanted;
  }
}

TEST_F(AudioDevicesTest, FindErrors) {
  add(Out, "spk", "Alto-falantes (Realtek(R) Audio)");
  auto miss = find_audio_device(audio(), " xyz ", Out);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), "nenhum dispositivo de saída parecido com \" xyz \"");

  auto no_default = find_audio_device(audio(), "   ", Out);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error(), "nenhum dispositivo de saída padrão no sistema");

  host_->set_enumeration_error(In, "boom");
  auto enum_failed = find_audio_device(audio(), "mic", In);
  ASSERT_FALSE(enum_failed);
  EXPECT_EQ(enum_failed.error(), "não foi possível listar dispositivos de entrada: boom");
}

TEST_F(AudioDevicesTest, EmptyNameFollowsTheDefaultAtEachUse) {
  add(Out, "spk1", "Speakers One");
  add(Out, "spk2", "Speakers Two");
  host_->set_default(Out, "spk1");
  auto device = find_audio_device(audio(), "", Out);
  ASSERT_TRUE(device);
  EXPECT_EQ(audio_device_name(memory_, *device), "Speakers One");
  host_->set_default(Out, "spk2");
  EXPECT_EQ(audio_device_name(memory_, *device), "Speakers Two");
}

// ---- follow_default_device ----

TEST_F(AudioDevicesTest, VirtualDefaultIsReplacedByTheRememberedMicrophone) {
  add(In, "bt", "Headset (Bluetooth)");
  add(In, "usb", "Microfone (USB Audio)");
  add(In, "cable", "CABLE Output (VB-Audio Virtual Cable)");

  host_->set_default(In, "usb");
  auto real = follow_default_device(audio(), In, true);
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->replacedVirtual);

  host_->set_default(In, "cable");
  auto pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick) << pick.error();
  EXPECT_EQ(id_of(pick->device), "usb");
  EXPECT_EQ(pick->replacedVirtual, "CABLE Output (VB-Audio Virtual Cable)");

  // Windows renumbered the microphone: the exact name fails, the normalised one finds it
  // (ahead of the first real device in the list).
  host_->update_endpoint({.id = "usb", .name = "2- Microfone (USB Audio)"});
  pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick) << pick.error();
  EXPECT_EQ(id_of(pick->device), "usb");
  EXPECT_EQ(pick->replacedVirtual, "CABLE Output (VB-Audio Virtual Cable)");
}

TEST_F(AudioDevicesTest, VirtualDefaultWithoutMemorySkipsLoopbackInputs) {
  add(In, "cable", "CABLE Output (VB-Audio Virtual Cable)");
  add(In, "mix", "Mixagem estéreo (Realtek)");
  add(In, "mic", "Microfone (Realtek)");
  host_->set_default(In, "cable");
  auto pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(id_of(pick->device), "mic");

  // Only a loopback input is real: it is still better than the cable.
  host_->remove_endpoint("mic");
  pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(id_of(pick->device), "mix");
}

TEST_F(AudioDevicesTest, OnlyVirtualDevicesGiveTheDefaultItself) {
  add(In, "vm", "VoiceMeeter Output (VB-Audio VoiceMeeter VAIO)");
  add(In, "cable", "CABLE Output (VB-Audio Virtual Cable)");
  host_->set_default(In, "cable");
  auto pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(id_of(pick->device), "cable");
  EXPECT_FALSE(pick->replacedVirtual);
}

TEST_F(AudioDevicesTest, NoDevicesAtAll) {
  for (auto d : {In, Out}) {
    auto pick = follow_default_device(audio(), d, true);
    ASSERT_FALSE(pick);
    EXPECT_EQ(pick.error(), d == In ? "nenhum dispositivo de entrada no sistema"
                                    : "nenhum dispositivo de saída no sistema");
    EXPECT_EQ(current_device_name(audio(), d), "");
  }
  // A failing enumeration behind a virtual default ends the same way.
  add(In, "cable2", "CABLE-A Output (VB-Audio Cable A)");
  host_->set_default(In, "cable2");
  host_->set_enumeration_error(In, "boom");
  auto pick = follow_default_device(audio(), In, true);
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error(), "nenhum dispositivo de entrada no sistema");
}

TEST_F(AudioDevicesTest, RealDefaultIsPinnedAndRemembered) {
  add(Out, "hdmi", "Monitor HDMI (Intel)");
  add(Out, "phones", "Fones (Realtek)");
  add(Out, "cablein", "CABLE Input (VB-Audio Virtual Cable)");
  host_->set_default(Out, "phones");

  auto pinned = follow_default_device(audio(), Out, true);
  ASSERT_TRUE(pinned);
  auto following = follow_default_device(audio(), Out, false);
  ASSERT_TRUE(following);

  host_->set_default(Out, "hdmi");
  EXPECT_EQ(audio_device_name(memory_, pinned->device), "Fones (Realtek)");          // one endpoint
  EXPECT_EQ(audio_device_name(memory_, following->device), "Monitor HDMI (Intel)");  // the default

  // The remembered real default is the last one seen: now the HDMI monitor.
  EXPECT_EQ(current_device_name(audio(), Out), "Monitor HDMI (Intel)");
  host_->set_default(Out, "cablein");
  EXPECT_EQ(current_device_name(audio(), Out), "Monitor HDMI (Intel)");
  auto pick = follow_default_device(audio(), Out, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(id_of(pick->device), "hdmi");
  EXPECT_EQ(pick->replacedVirtual, "CABLE Input (VB-Audio Virtual Cable)");

  // Pinning that cannot find the endpoint again keeps the default handle.
  host_->set_default(Out, "phones");
  host_->set_enumeration_error(Out, "boom");
  pick = follow_default_device(audio(), Out, true);
  ASSERT_TRUE(pick);
  host_->set_enumeration_error(Out, std::nullopt);
  host_->set_default(Out, "hdmi");
  EXPECT_EQ(audio_device_name(memory_, pick->device), "Monitor HDMI (Intel)");
}

TEST_F(AudioDevicesTest, UnreadableNamesAreEmptyAndWarnedOnce) {
  test::LogCapture logs;
  host_->add_endpoint(In, {.id = "ghost", .name = "", .name_error = "property store closed"});
  add(In, "mic", "Microfone Embutido");
  host_->add_endpoint(Out, {.id = "ghost2", .name = "", .name_error = "property store closed"});
  add(Out, "spk", "Alto-falantes Embutidos");
  host_->set_default(In, "ghost");

  auto list = host_->devices(In);
  ASSERT_TRUE(list);
  EXPECT_EQ(audio_device_name(memory_, (*list)[0]), "");
  EXPECT_EQ(audio_device_name(memory_, (*list)[0]), "");

  // A default whose name cannot be read is not virtual: it is used as it is.
  auto pick = follow_default_device(audio(), In, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(id_of(pick->device), "ghost");

  // The report leaves such devices out and marks nothing as default.
  const DeviceReport report = build_device_report(audio());
  ASSERT_EQ(report.inputs.size(), 1u);
  EXPECT_EQ(report.inputs[0].name, "Microfone Embutido");
  EXPECT_FALSE(report.inputs[0].isDefault);
  ASSERT_EQ(report.outputs.size(), 1u);
  EXPECT_EQ(report.defaultInput, "");

  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("audio: device without a readable name, skipped (")) {
      ++warnings;
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "tolvera_translate_lib::audio::devices");
      EXPECT_EQ(r.message,
                "audio: device without a readable name, skipped (property store closed)");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(AudioDevicesTest, EachMemoryWarnsAndRemembersOnItsOwn) {
  // Two applications (or two runs of one test) must not share what was seen: a warning given
  // under one memory is given again under the next, and a remembered default stays with its
  // memory.
  host_->add_endpoint(In, {.id = "ghost", .name = "", .name_error = "gone"});
  add(In, "usb", "Microfone (USB Audio)");
  add(In, "cable", "CABLE Output (VB-Audio Virtual Cable)");
  host_->set_default(In, "usb");
  for (int run = 0; run < 2; ++run) {
    DeviceMemory memory;
    test::LogCapture logs;
    auto list = host_->devices(In);
    ASSERT_TRUE(list);
    EXPECT_EQ(audio_device_name(memory, (*list)[0]), "");
    EXPECT_TRUE(logs.contains("audio: device without a readable name, skipped (gone)")) << run;
    EXPECT_EQ(memory.last_real_default(In), "");
    ASSERT_TRUE(follow_default_device({*host_, memory}, In, true));
    EXPECT_EQ(memory.last_real_default(In), "Microfone (USB Audio)");
  }
}

// ---- Device report ----

TEST_F(AudioDevicesTest, ReportDescribesBothDirections) {
  add(In, "cable", "CABLE Output (VB-Audio Virtual Cable)");
  add(In, "mic", "Microfone (Webcam C920)");
  add(Out, "spk", "Alto-falantes (Realtek(R) Audio)");
  add(Out, "spk-dup", "Alto-falantes (Realtek(R) Audio)");
  add(Out, "cablein", "CABLE Input (VB-Audio Virtual Cable)");
  host_->set_default(In, "mic");  // remembered, then replaced by the cable below
  ASSERT_TRUE(follow_default_device(audio(), In, false));
  host_->set_default(In, "cable");
  host_->set_default(Out, "spk");

  const DeviceReport r = build_device_report(audio());
  ASSERT_EQ(r.inputs.size(), 2u);
  EXPECT_EQ(r.inputs[0].name, "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_TRUE(r.inputs[0].isDefault);
  EXPECT_TRUE(r.inputs[0].isCable);
  EXPECT_FALSE(r.inputs[1].isDefault);
  EXPECT_FALSE(r.inputs[1].isCable);
  ASSERT_EQ(r.outputs.size(), 3u);
  EXPECT_TRUE(r.outputs[0].isDefault);
  EXPECT_TRUE(r.outputs[1].isDefault);  // same display name as the default
  EXPECT_FALSE(r.outputs[2].isDefault);
  EXPECT_TRUE(r.outputs[2].isCable);
  EXPECT_EQ(r.host, "Fake");
  EXPECT_TRUE(r.loopbackSupported);
  EXPECT_EQ(r.defaultInput, "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_EQ(r.defaultOutput, "Alto-falantes (Realtek(R) Audio)");
  EXPECT_EQ(r.systemMic, "Microfone (Webcam C920)");
  EXPECT_EQ(r.systemPhones, "Alto-falantes (Realtek(R) Audio)");
}

TEST_F(AudioDevicesTest, ReportWithoutInputsOrWithFailedEnumeration) {
  add(Out, "spk", "Speakers (USB)");
  host_->set_default(Out, "spk");
  DeviceReport r = build_device_report(audio());
  EXPECT_TRUE(r.inputs.empty());
  EXPECT_EQ(r.defaultInput, "");
  EXPECT_EQ(r.systemMic, "");
  EXPECT_EQ(r.outputs.size(), 1u);

  host_->set_enumeration_error(Out, "boom");
  r = build_device_report(audio());
  EXPECT_TRUE(r.outputs.empty());
  EXPECT_EQ(r.defaultOutput, "Speakers (USB)");  // the default is looked up on its own
}

TEST(DeviceReportJson, PrettyAndCompactText) {
  DeviceReport r;
  r.inputs.push_back({"Mic \"Pro\" C:\\x", true, false});
  r.host = "Fake";
  r.loopbackSupported = true;
  r.defaultInput = "Mic \"Pro\" C:\\x";
  r.systemMic = "Microfone (Áudio de alta definição)";
  EXPECT_EQ(device_report_to_json_text(r, 2),
            "{\n"
            "  \"inputs\": [\n"
            "    {\n"
            "      \"name\": \"Mic \\\"Pro\\\" C:\\\\x\",\n"
            "      \"isDefault\": true,\n"
            "      \"isCable\": false\n"
            "    }\n"
            "  ],\n"
            "  \"outputs\": [],\n"
            "  \"loopbackSupported\": true,\n"
            "  \"host\": \"Fake\",\n"
            "  \"defaultInput\": \"Mic \\\"Pro\\\" C:\\\\x\",\n"
            "  \"defaultOutput\": \"\",\n"
            "  \"systemMic\": \"Microfone (Áudio de alta definição)\",\n"
            "  \"systemPhones\": \"\"\n"
            "}");
  EXPECT_EQ(device_report_to_json_text(DeviceReport{}, 0),
            "{\"inputs\":[],\"outputs\":[],\"loopbackSupported\":false,\"host\":\"\","
            "\"defaultInput\":\"\",\"defaultOutput\":\"\",\"systemMic\":\"\","
            "\"systemPhones\":\"\"}");
  // A name that is not valid UTF-8 cannot break the output.
  DeviceReport odd;
  odd.host = "Mic \xff";
  EXPECT_NE(device_report_to_json_text(odd, 0).find("\"host\":\"Mic \xEF\xBF\xBD\""),
            std::string::npos);
}

// ---- Virtual microphone's playback side ----

TEST_F(AudioDevicesTest, CableOutputDeviceFollowsEnumerationOrder) {
  add(Out, "spk", "Speakers");
  add(Out, "wide", "CABLE Input 16ch (VB-Audio Virtual Cable)");
  add(Out, "phone", "Tolvera Phone");
  add(Out, "cable", "2- CABLE Input (VB-Audio Virtual Cable)");
  auto found = find_cable_output_device(audio());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(id_of(*found), "phone");

  host_->remove_endpoint("phone");
  host_->add_endpoint(Out, {.id = "phone", .name = "TOLVERA PHONE"});
  found = find_cable_output_device(audio());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(id_of(*found), "cable");

  host_->remove_endpoint("phone");
  host_->remove_endpoint("cable");
  found = find_cable_output_device(audio());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "\"Tolvera Phone\" (CABLE Input) não encontrado: o microfone virtual não está "
            "instalado");
}

}  // namespace
}  // namespace tolvera
