#include "settings/device_names.hpp"

#include <gtest/gtest.h>

namespace tolvera {
namespace {

TEST(DeviceNames, NormalizeDropsDuplicatePrefixes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2- Alto-falantes (Realtek(R) Audio)", "alto-falantes (realtek(r) audio)"},
      {"Microfone (3- USB Audio)", "microfone (usb audio)"},
      {"12 - x", "12 - x"},
      {"12-x", "12-x"},
      {"3- ", "3-"},
      {"  10- Fones (2- ÁUDIO) ", "fones (áudio)"},
      {"(4- a)(5- b)", "(a)(b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_device_name(c.in), c.out) << c.in;
}

TEST(DeviceNames, DoubleEncodedRepair) {
  EXPECT_EQ(fix_double_encoded_name("Ã¡udio"), "áudio");
  EXPECT_EQ(fix_double_encoded_name("Microfone"), "Microfone");
  EXPECT_EQ(fix_double_encoded_name("Ã¡ — x"), "Ã¡ — x");  // a character above U+00FF
  EXPECT_EQ(fix_double_encoded_name("Ã("), "Ã(");          // not valid UTF-8 once decoded
}

TEST(DeviceNames, Predicates) {
  EXPECT_TRUE(is_virtual_device_name("CABLE Output (VB-Audio Virtual Cable)"));
  EXPECT_TRUE(is_virtual_device_name("VoiceMeeter Input"));
  EXPECT_TRUE(is_virtual_device_name("Tolvera Phone"));
  EXPECT_FALSE(is_virtual_device_name("Microfone (USB Audio)"));
  EXPECT_TRUE(is_virtual_mic_name("CABLE Output (VB-Audio Virtual Cable)"));
  EXPECT_FALSE(is_virtual_mic_name("CABLE Input"));
  EXPECT_TRUE(is_virtual_playback_name("cable input"));
  EXPECT_TRUE(is_own_speaker_name("Alto-falantes (TOLVERA Speaker)"));
}

TEST(DeviceNames, CableSuffixAndPlaybackMatch) {
  EXPECT_EQ(strip_cable_suffix("CABLE Output (vb-audio virtual cable)"), "CABLE Output");
  EXPECT_EQ(strip_cable_suffix("  Speakers  "), "Speakers");
  EXPECT_TRUE(cable_playback_name_matches("CABLE Input (VB-Audio Virtual Cable)"));
  EXPECT_TRUE(cable_playback_name_matches("2- CABLE Input (VB-Audio Virtual Cable)"));
  EXPECT_TRUE(cable_playback_name_matches(" tolvera PHONE "));
  EXPECT_FALSE(cable_playback_name_matches("CABLE Output (VB-Audio Virtual Cable)"));
  EXPECT_FALSE(cable_playback_name_matches("CABLE Input 16ch"));
}

TEST(DeviceNames, OwnSpeakerReference) {
  EXPECT_TRUE(is_own_speaker_ref("tolvera:speaker"));
  EXPECT_TRUE(is_own_speaker_ref("  Tolvera:SPEAKER\t"));
  EXPECT_FALSE(is_own_speaker_ref("tolvera:speaker2"));
  EXPECT_FALSE(is_own_speaker_ref("tolvera speaker"));
  EXPECT_FALSE(is_own_speaker_ref(""));
}

}  // namespace
}  // namespace tolvera
