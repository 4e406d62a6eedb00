#pragma once
// The sound server's own plumbing: which server answers, the modules it has loaded, its
// endpoints with the module that made each, and loading or unloading a module. The virtual
// microphone is built from such modules (audio/virtual_cable.hpp).
//
// Thread contract: any thread; each call is one round trip to the server and may block up to
// the backend's time-out.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform {

enum class SoundServerKind { PulseAudio, PipeWire };

struct SoundServerInfo {
  SoundServerKind kind = SoundServerKind::PulseAudio;
  std::string name;  // as the server calls itself
  std::string version;
};

struct SoundModule {
  uint32_t index = 0;
  std::string name;  // "module-null-sink"
  std::string argument;
};

inline constexpr uint32_t kNoSoundModule = UINT32_MAX;

struct SoundEndpoint {
  bool playback = false;  // a sink; else a source
  std::string name;       // the server's stable name
  std::string description;
  std::string product;   // the "device.product.name" property; empty when unset
  bool monitor = false;  // a source that records a sink
  uint32_t owner_module = kNoSoundModule;
};

class SoundModules {
 public:
  virtual ~SoundModules() = default;
  virtual std::expected<SoundServerInfo, std::string> server() = 0;
  virtual std::expected<std::vector<SoundModule>, std::string> modules() = 0;
  // Sinks, then sources, each in the server's order.
  virtual std::expected<std::vector<SoundEndpoint>, std::string> endpoints() = 0;
  // The new module's index, or the server's reason for refusing it.
  virtual std::expected<uint32_t, std::string> load(std::string_view module,
                                                    std::string_view argument) = 0;
  // Returns once the module and what it made are gone from the server.
  virtual std::expected<void, std::string> unload(uint32_t index) = 0;
};

}  // namespace tolvera::platform
