// A room link opened from the browser, in the built program: the user is signed in and the
// program runs; the desktop starts the registered handler a second time with the link, as
// xdg-open does; that start hands the link to the running program and ends; the island takes
// the link and the rooms window shows with the room filled in, ready to join: Return in its
// code field joins that room at the translation-server peer. And a room the user creates: the
// tray's "new meeting" opens the rooms window, the user starts a room in Tolvera there, the
// peer acting as the room server sends a second participant who speaks (their caption shows in
// the island, their voice plays on the headphones), and leaving from the island's room pill
// says goodbye to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "shell/host_rig.hpp"
#include "shell/tray_panel.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kRoom = "abcd-efgh";
// The rooms window's size when first shown (logical pixels at scale 1).
constexpr int64_t kRoomsWidth = 460;
constexpr int64_t kRoomsHeight = 640;

// The desktop entry the program registered for its links: the command line before "%u".
std::vector<std::string> handler_command(const fs::path& data_home) {
  const std::string entry = read_file(data_home / "applications" / "com.tolvera.desktop.desktop");
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::string line = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> std::quoted(word);) words.push_back(word);
  return words;
}

// The card's text and controls on the window's light background.
bool ink(uint8_t b, uint8_t g, uint8_t r) {
  return b < 120 && g < 120 && r < 120;
}

bool call_room_marked(const platform::Pixels& p) {
  size_t left = 0, right = 0;
  for (uint32_t y = 0; y < p.height * 35 / 100; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      if (accent(c[0], c[1], c[2])) ++(x < p.width / 2 ? left : right);
    }
  return left > 100 && right < 20;
}

size_t requests_to(HostRig& rig, std::string_view method, std::string_view path) {
  size_t n = 0;
  for (const json& r : rig.received())
    if (r.value("method", "") == method && r.value("path", "") == path) ++n;
  return n;
}

TEST(RoomsHost, RoomLinkFromTheBrowserLandsInTheRoomsWindowWithItsRoom) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  EXPECT_FALSE(rig.shown_sized(kRoomsWidth, kRoomsHeight)) << "the rooms window showed unasked";

  // The handler the program registered is itself, taking the link as its one argument.
  const std::vector<std::string> handler = handler_command(rig.home() / "data");
  ASSERT_EQ(handler.size(), 2u) << "no usable desktop entry for the links";
  EXPECT_EQ(fs::canonical(handler[0]), fs::canonical(test::product_executable()));
  EXPECT_EQ(handler[1], "%u");

  // As a browser hands the link over: "go=true" is not the go flag, so the room opens for
  // joining rather than as a video meeting.
  const std::string link = "tolvera://sala/" + std::string(kRoom) + "?go=true";
  const test::ChildResult second = rig.start_again(backend, {link});
  ASSERT_TRUE(second.exited) << second.err;
  EXPECT_EQ(second.exit_code, 0) << "the second start did not hand over: " << second.err;
  ASSERT_EQ(kill(rig.app_pid(), 0), 0) << "the running program ended\n" << rig.what_happened();

  std::optional<platform::TopLevelWindow> rooms;
  ASSERT_TRUE(wait_for([&] {
    return (rooms = rig.shown_sized(kRoomsWidth, kRoomsHeight)).has_value();
  })) << "the rooms window never showed\n"
      << rig.what_happened();
  EXPECT_NE(read_file(rig.log_file()).find("deep link: 1 app link(s)"), std::string::npos);
  // The card for joining a call room: its first choice ("In Tolvera", on the left) is the
  // one marked. The window may show the card it had before the link's arrives.
  std::optional<platform::Pixels> card;
  EXPECT_TRUE(wait_for([&] {
    card = rig.capture(*rooms);
    return card && coloured_pixels(*card, ink) > 2000 && call_room_marked(*card);
  })) << "the rooms window never showed the card for joining the room";
  keep_picture(card, "rooms-window");
  // No request about the room before the user joins it.
  const std::string venue = "/api/translate/rooms/" + std::string(kRoom);
  EXPECT_EQ(requests_to(rig, "GET", venue), 0u);

  // The card's code field holds the room and has the keyboard: Return joins it. The room's
  // venue is asked, then the run joins that room at the peer.
  ASSERT_TRUE(rig.keys(*rooms, {"Return"}));
  EXPECT_TRUE(wait_for([&] { return requests_to(rig, "GET", venue) == 1; }))
      << "the room was not looked up; requests:\n"
      << rig.received_text();
  // The run's room session (its own speech may have a session of its own, in either order).
  std::optional<std::string> hello;
  EXPECT_TRUE(wait_for([&] {
    for (size_t i = 0; i < rig.server().connection_count(); ++i) {
      auto conn = rig.server().wait_connection(i, 1s);
      auto said = conn ? conn->wait_hello(100ms) : std::nullopt;
      const json h = json::parse(said.value_or(""), nullptr, false);
      if (h.is_object() && h.value("mode", "") == "room") hello = said;
    }
    return hello.has_value();
  })) << "the room was not joined\n"
      << rig.what_happened();
  EXPECT_EQ(json::parse(hello.value_or("{}")).value("room", ""), kRoom) << hello.value_or("");
  // A joined room closes the card and its window.
  EXPECT_TRUE(wait_for([&] { return !rig.shown_sized(kRoomsWidth, kRoomsHeight); }));
  (void)rig.stop_app();
}

// ---- A room the user creates, at the translation server acting as the room server ----

// The danger red a control takes under the pointer when it ends something.
bool danger(uint8_t b, uint8_t g, uint8_t r) {
  return r > 200 && g < 150 && b < 150 && r > g + 80;
}
// Where the pixels of a colour lie inside [x0, x1) x [y0, y1).
Box colour_box(const platform::Pixels& p, PixelTest test, uint32_t x0, uint32_t x1, uint32_t y0,
               uint32_t y1) {
  Box b;
  for (uint32_t y = y0; y < std::min(y1, p.height); ++y)
    for (uint32_t x = x0; x < std::min(x1, p.width); ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      if (!test(c[0], c[1], c[2])) continue;
      b.left = std::min(b.left, x), b.right = std::max(b.right, x);
      b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
    }
  return b;
}

// The room's state pill in the island: the widest band of accent-coloured rows (the dot
// beside the room's title is a small one).
Box state_pill(const platform::Pixels& p) {
  Box pill;
  for (uint32_t y = 0; y < p.height;) {
    if (colour_box(p, accent, 0, p.width, y, y + 1).empty()) {
      ++y;
      continue;
    }
    uint32_t end = y + 1;
    while (end < p.height && !colour_box(p, accent, 0, p.width, end, end + 1).empty()) ++end;
    const Box band = colour_box(p, accent, 0, p.width, y, end);
    if (pill.empty() || band.right - band.left > pill.right - pill.left) pill = band;
    y = end;
  }
  return pill;
}

// Samples of a 16-bit PCM WAV file that is still being written: whatever follows "data".
std::vector<int16_t> wav_samples(const fs::path& path) {
  const std::string wav = read_file(path);
  const size_t data = wav.find("data");
  std::vector<int16_t> out;
  if (data == std::string::npos) return out;
  for (size_t i = data + 8; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                       (static_cast<uint8_t>(wav[i + 1]) << 8)));
  return out;
}
size_t loud_samples(const std::vector<int16_t>& s) {
  return static_cast<size_t>(
      std::ranges::count_if(s, [](int16_t v) { return v > 3000 || v < -3000; }));
}

// 16 kHz mono PCM of a sine, as the room server sends a speaker's translated voice.
std::string sine_pcm(double seconds, double hz, double amplitude) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000.0));
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

TEST(RoomsHost, CreatedRoomHearsAndShowsASecondParticipantAndSaysGoodbyeOnLeaving) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  TrayPanel panel(rig.bus_address());
  ASSERT_TRUE(panel.ok());
  rig.server().set_hello_reply(R"({"type":"ready","participant_id":"me","owner":true})");
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");

  // The tray's "new meeting" opens the room entry in the rooms window.
  int entry = -1;
  ASSERT_TRUE(wait_for([&] {
    return (entry = panel.entry({"Nova reunião…", "New meeting…"})) >= 0;
  })) << "the tray lists no entry for a new room";
  std::optional<platform::TopLevelWindow> rooms;
  // Clicked again until it shows: before the account has loaded in the island it is dropped.
  ASSERT_TRUE(wait_for([&] {
    if ((rooms = rig.shown_sized(kRoomsWidth, kRoomsHeight))) return true;
    (void)panel.click(entry);
    return wait_for(
        [&] { return (rooms = rig.shown_sized(kRoomsWidth, kRoomsHeight)).has_value(); }, 3s);
  })) << "the rooms window never showed\n"
      << rig.what_happened();

  // No calling program runs, so the card offers a video meeting: the user picks the room in
  // Tolvera (the left choice, beside the marked one) and starts it.
  std::optional<platform::Pixels> card;
  Box marked;
  ASSERT_TRUE(wait_for([&] {
    card = rig.capture(*rooms);
    if (!card) return false;
    marked = colour_box(*card, accent, card->width / 2, card->width, 0, card->height * 35 / 100);
    return !marked.empty() && coloured_pixels(*card, ink) > 2000;
  })) << "the card never showed its choices";
  keep_picture(card, "rooms-create-card");
  // Clicked again when a click lands before the card takes it.
  const int left_choice = static_cast<int>(card->width / 4);
  ASSERT_TRUE(wait_for([&] {
    (void)rig.click_at(*rooms, left_choice, marked.y());
    return wait_for(
        [&] {
          card = rig.capture(*rooms);
          return card && call_room_marked(*card);
        },
        3s);
  })) << "the room in Tolvera could not be chosen";
  std::optional<Box> start;
  ASSERT_TRUE(wait_for([&] {
    card = rig.capture(*rooms);
    return card && (start = solid_block(*card, accent, 200, 14));
  })) << "no start button";
  ASSERT_TRUE(rig.click_at(*rooms, start->x(), start->y()));

  // The room is registered with the web application, then joined at the room server.
  EXPECT_TRUE(wait_for([&] { return requests_to(rig, "POST", "/api/translate/rooms") == 1; }))
      << rig.received_text();
  std::shared_ptr<test::PeerConnection> conn;
  json hello;
  ASSERT_TRUE(wait_for([&] {
    for (size_t i = 0; i < rig.server().connection_count(); ++i) {
      auto c = rig.server().wait_connection(i, 1s);
      auto said = c ? c->wait_hello(100ms) : std::nullopt;
      const json h = json::parse(said.value_or(""), nullptr, false);
      if (h.is_object() && h.value("mode", "") == "room") conn = c, hello = h;
    }
    return conn != nullptr;
  })) << "the room was not joined\n"
      << rig.what_happened();
  EXPECT_EQ(hello.value("room", "").size(), 12u) << hello;
  EXPECT_EQ(hello.value("role", ""), "participant") << hello;
  const std::string hears = hello.value("hears", "");
  ASSERT_FALSE(hears.empty()) << hello;
  // A started room closes the card and its window; the island shows the room.
  EXPECT_TRUE(wait_for([&] { return !rig.shown_sized(kRoomsWidth, kRoomsHeight); }));

  // A second participant joins.
  conn->send_text(json{{"type", "roster"},
                       {"langs", {hears, "en"}},
                       {"participants",
                        {{{"participant_id", "me"},
                          {"display_name", "Nova"},
                          {"hears", hears},
                          {"speaks", hears},
                          {"owner", true}},
                         {{"participant_id", "p2"},
                          {"display_name", "Kai Lee"},
                          {"hears", "en"},
                          {"speaks", "en"}}}}}
                      .dump());
  std::optional<platform::TopLevelWindow> island;
  std::optional<platform::Pixels> seen;
  ASSERT_TRUE(wait_for([&] {
    island = rig.shown(Shown::Island);
    seen = island ? rig.capture(*island) : std::nullopt;
    return seen && colour_box(*seen, accent, 0, seen->width, 0, seen->height).empty() == false;
  })) << "the island does not show the room";
  // Their caption: a line of block characters, drawn as a solid light bar no other text makes.
  EXPECT_FALSE(solid_block(*seen, light_ink, 60, 8)) << "a light bar before any caption";
  std::string bar;
  for (int i = 0; i < 24; ++i) bar += "\u2588";
  conn->send_text(json{
      {"type", "caption"},
      {"speaker", "p2"},
      {"display_name", "Kai Lee"},
      {"src_lang", "en"},
      {"lang", hears},
      {"text", bar},
      {"src", bar},
      {"final", true},
      {"seq", 1}}.dump());
  EXPECT_TRUE(wait_for([&] {
    island = rig.shown(Shown::Island);
    seen = island ? rig.capture(*island) : std::nullopt;
    return seen && solid_block(*seen, light_ink, 60, 8);
  })) << "the caption never showed";
  keep_picture(seen, "rooms-island-caption");

  // Their translated voice, on a track in the language the user hears, reaches the headphones.
  const fs::path recording = rig.home() / "speakers.wav";
  const int recorder = test::start_program(
      "/usr/bin/parecord", {"--device=speakers.monitor", "--rate=16000", "--channels=1",
                            "--format=s16le", "--file-format=wav", recording.string()});
  ASSERT_GT(recorder, 0);
  // Recording once the monitor's silence arrives.
  EXPECT_TRUE(wait_for([&] { return wav_samples(recording).size() > 3200; }));
  const std::string speech = sine_pcm(1.5, 440.0, 0.3);
  conn->send_text(json{{"type", "audio_start"}, {"seq", 2}, {"track", 3}, {"lang", hears}}.dump());
  for (size_t at = 0; at < speech.size(); at += 640)
    conn->send_binary(std::string("VQ\x03\x00", 4) + speech.substr(at, 640));
  conn->send_text(json{{"type", "audio_end"}, {"seq", 2}, {"track", 3}}.dump());
  // Most of the 1.5 s: a sine spends about 80 % of its time above the threshold.
  EXPECT_TRUE(wait_for([&] { return loud_samples(wav_samples(recording)) > 16000; }))
      << "the track reached the headphones with " << loud_samples(wav_samples(recording))
      << " loud samples";
  (void)test::stop_program(recorder, SIGINT);

  // Leaving: the room's state pill turns into "leave" under the pointer; a click leaves, and the
  // room server hears the goodbye. The island may still change size (a shrink waits 750 ms) and
  // stays centred, so the pill is found again in each picture and the pointer moved onto it.
  const std::string id = std::to_string(island->id.value);
  EXPECT_TRUE(wait_for([&] {
    seen = rig.capture(*island);
    if (!seen) return false;
    if (solid_block(*seen, danger, 20, 8)) return true;
    const Box pill = state_pill(*seen);
    if (!pill.empty())
      (void)rig.input(
          {"mousemove", "--window", id, std::to_string(pill.x()), std::to_string(pill.y())});
    return false;
  })) << "the pill does not offer to leave";
  keep_picture(seen, "rooms-island-leave");
  ASSERT_TRUE(rig.input({"click", "1"}));
  bool bye = false;
  EXPECT_TRUE(wait_for([&] {
    for (auto m = conn->next_text(100ms); m && !bye; m = conn->next_text(100ms))
      bye = m->find(R"("type":"bye")") != std::string::npos;
    return bye;
  })) << "no goodbye at the room server\n"
      << rig.what_happened();
  conn->send_text(R"({"type":"bye"})");
  (void)rig.stop_app();
}

}  // namespace
}  // namespace tolvera
