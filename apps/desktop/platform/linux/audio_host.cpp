#include <mutex>

#include "audio_pulse.hpp"
#include "platform/audio.hpp"

namespace tolvera::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_installed;

AudioHost& real_host() {
  static const std::shared_ptr<AudioHost> host = make_pulse_audio_host();
  return *host;
}

}  // namespace

AudioHost& audio_host() {
  std::lock_guard lock(g_host_mutex);
  if (g_installed) return *g_installed;
  return real_host();
}

void set_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_installed = std::move(host);
}

}  // namespace tolvera::platform
