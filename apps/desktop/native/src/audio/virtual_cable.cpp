#include "audio/virtual_cable.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/log.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "tolvera_translate_lib::audio::virtual_cable";

// Marks of the block appended to a user's script; the "new" form says that the script was
// written for the cable and goes with it.
constexpr std::string_view kBlockBegin = "### Tolvera virtual microphone: begin\n";
constexpr std::string_view kBlockBeginNew = "### Tolvera virtual microphone (new file): begin\n";
constexpr std::string_view kBlockEnd = "### Tolvera virtual microphone: end\n";
constexpr std::string_view kFragmentHead =
    "# The Tolvera virtual microphone, loaded by the pulse server at its start.\n";

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written beside the file and renamed over it, so a reader never sees half of it.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  fs::path temp = path;
  temp += fmt::format(".tmp{:08x}", std::random_device{}());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return std::unexpected(fmt::format("cannot write {}", temp.string()));
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  }
  return {};
}

std::string include_line(const CableConfigPlace& place) {
  return fmt::format(".include {}\n", place.system_script.string());
}

std::string pulse_block(bool new_file) {
  std::string block(new_file ? kBlockBeginNew : kBlockBegin);
  // A failing load must not keep the server from starting.
  block += ".nofail\n";
  for (const auto& load : cable_module_loads())
    block += fmt::format("load-module {} {}\n", load.module, load.argument);
  block += ".fail\n";
  block += kBlockEnd;
  return block;
}

std::string fragment_text() {
  std::string text(kFragmentHead);
  text += "pulse.cmd = [\n";
  for (const auto& load : cable_module_loads()) {
    std::string args = load.module + " " + load.argument;
    std::string quoted;
    for (char c : args) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    text +=
        fmt::format("  {{ cmd = \"load-module\" args = \"{}\" flags = [ \"nofail\" ] }}\n", quoted);
  }
  text += "]\n";
  return text;
}

// Removes the block from a script's text; none when it holds no block.
struct CutScript {
  std::string rest;
  bool new_file = false;
};
std::optional<CutScript> cut_block(const std::string& text) {
  bool new_file = false;
  size_t begin = text.find(kBlockBegin);
  if (begin == std::string::npos) {
    begin = text.find(kBlockBeginNew);
    new_file = begin != std::string::npos;
  }
  if (begin == std::string::npos) return std::nullopt;
  const size_t end = text.find(kBlockEnd, begin);
  if (end == std::string::npos) return std::nullopt;
  // The line break put before an appended block goes with it.
  if (!new_file && begin > 0 && text[begin - 1] == '\n') --begin;
  std::string rest = text.substr(0, begin) + text.substr(end + kBlockEnd.size());
  return CutScript{std::move(rest), new_file};
}

// True when it wrote.
std::expected<bool, std::string> written(std::expected<void, std::string> write) {
  if (!write) return std::unexpected(write.error());
  return true;
}

std::expected<bool, std::string> persist_pulse(const CableConfigPlace& place) {
  const fs::path script = pulse_user_script(place);
  std::error_code ec;
  if (!fs::exists(script, ec)) {
    // The server reads the user's script instead of the system one: include it.
    return written(write_text(script, include_line(place) + pulse_block(true)));
  }
  auto text = read_text(script);
  if (!text) return std::unexpected(text.error());
  if (cut_block(*text)) return false;
  return written(write_text(script, *text + "\n" + pulse_block(false)));
}

}  // namespace

std::vector<CableModuleLoad> cable_module_loads() {
  return {
      {"module-null-sink",
       fmt::format("sink_name={} rate=48000 channels=2 sink_properties='device.description=\"{}\" "
                   "device.product.name=\"Tolvera Virtual Cable\" device.icon_name=audio-card'",
                   kCableSinkName, kCablePlaybackLabel)},
      {"module-remap-source",
       fmt::format("master={}.monitor source_name={} source_properties='device.description=\"{}\" "
                   "device.product.name=\"Tolvera Virtual Cable\" "
                   "device.icon_name=audio-input-microphone'",
                   kCableSinkName, kCableSourceName, kCableCaptureLabel)},
  };
}

CableEnds find_cable_ends(const std::vector<platform::SoundEndpoint>& endpoints) {
  CableEnds ends;
  for (const auto& e : endpoints) {
    if (e.playback && e.name == kCableSinkName) ends.sink = e;
    if (!e.playback && e.name == kCableSourceName) ends.source = e;
  }
  return ends;
}

std::expected<std::vector<uint32_t>, std::string> create_cable_modules(
    platform::SoundModules& modules) {
  auto endpoints = modules.endpoints();
  if (!endpoints) return std::unexpected(endpoints.error());
  const CableEnds ends = find_cable_ends(*endpoints);
  std::vector<uint32_t> made;
  if (ends.sink && ends.source) return made;
  const auto loads = cable_module_loads();
  if (!ends.sink) {
    auto index = modules.load(loads[0].module, loads[0].argument);
    if (!index) return std::unexpected(index.error());
    made.push_back(*index);
  }
  if (!ends.source) {
    auto index = modules.load(loads[1].module, loads[1].argument);
    if (!index) {
      // No sink left behind without its source.
      unload_cable_modules(modules, made);
      return std::unexpected(index.error());
    }
    made.push_back(*index);
  }
  return made;
}

std::expected<bool, std::string> create_cable(platform::SoundModules& modules) {
  auto made = create_cable_modules(modules);
  if (!made) return std::unexpected(made.error());
  return !made->empty();
}

void unload_cable_modules(platform::SoundModules& modules, const std::vector<uint32_t>& made) {
  // The last first: the source hangs on the sink's monitor.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (auto undone = modules.unload(*it); !undone)
      log::warn(kLog, "[vbcable] undo: {}", undone.error());
  }
}

bool cable_is_ours(const CableEnds& ends) {
  return ends.sink && ends.source && ends.sink->description == kCablePlaybackLabel &&
         ends.source->description == kCableCaptureLabel;
}

std::expected<void, std::string> remove_cable(platform::SoundModules& modules) {
  auto endpoints = modules.endpoints();
  if (!endpoints) return std::unexpected(endpoints.error());
  const CableEnds ends = find_cable_ends(*endpoints);
  // The source first: it hangs on the sink's monitor.
  for (const auto& end : {ends.source, ends.sink}) {
    if (!end || end->owner_module == platform::kNoSoundModule) continue;
    if (auto done = modules.unload(end->owner_module); !done) return done;
  }
  return {};
}

std::optional<fs::path> user_config_home(const platform::Environment& env) {
  if (auto xdg = env.var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = env.var("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::nullopt;
}

fs::path pulse_user_script(const CableConfigPlace& place) {
  return place.config_home / "pulse" / "default.pa";
}

fs::path pipewire_cable_fragment(const CableConfigPlace& place) {
  return place.config_home / "pipewire" / "pipewire-pulse.conf.d" / "tolvera-virtual-mic.conf";
}

std::expected<bool, std::string> persist_cable(platform::SoundServerKind kind,
                                               const CableConfigPlace& place) {
  if (kind == platform::SoundServerKind::PulseAudio) return persist_pulse(place);
  const fs::path fragment = pipewire_cable_fragment(place);
  std::error_code ec;
  if (fs::exists(fragment, ec)) {
    auto text = read_text(fragment);
    if (!text) return std::unexpected(text.error());
    if (*text == fragment_text()) return false;
    // Not ours to overwrite.
    if (text->rfind(kFragmentHead, 0) != 0)
      return std::unexpected(fmt::format("{} exists and is not ours", fragment.string()));
  }
  return written(write_text(fragment, fragment_text()));
}

std::expected<void, std::string> unpersist_cable(const CableConfigPlace& place) {
  std::error_code ec;
  const fs::path fragment = pipewire_cable_fragment(place);
  if (fs::exists(fragment, ec)) {
    auto text = read_text(fragment);
    if (text && text->rfind(kFragmentHead, 0) == 0) {
      fs::remove(fragment, ec);
      if (ec)
        return std::unexpected(
            fmt::format("cannot remove {}: {}", fragment.string(), ec.message()));
    }
  }
  const fs::path script = pulse_user_script(place);
  if (!fs::exists(script, ec)) return {};
  auto text = read_text(script);
  if (!text) return std::unexpected(text.error());
  auto cut = cut_block(*text);
  if (!cut) return {};
  if (cut->new_file && cut->rest == include_line(place)) {
    fs::remove(script, ec);
    if (ec)
      return std::unexpected(fmt::format("cannot remove {}: {}", script.string(), ec.message()));
    return {};
  }
  return write_text(script, cut->rest);
}

}  // namespace tolvera
