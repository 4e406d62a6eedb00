#include "platform/services.hpp"

#include "platform/app_fatal.hpp"

namespace tolvera::platform {

Services::Services(ServiceParts parts) : parts_(std::move(parts)) {
  // A missing part would only show as a crash far from here, at its first use.
  if (!parts_.audio || !parts_.audio_sessions || !parts_.credentials || !parts_.store ||
      !parts_.protection || !parts_.env || !parts_.clock || !parts_.processes || !parts_.runtime ||
      !parts_.input_hook) {
    fatal_error("a platform services bundle was built with a part missing");
  }
}

}  // namespace tolvera::platform
