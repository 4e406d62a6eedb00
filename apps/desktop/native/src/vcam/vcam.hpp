#pragma once
// The virtual-camera pipeline. Until the camera lands, only the process-wide TLS set-up that
// the start needs lives here.

namespace tolvera {

// Installs the process-wide default TLS provider before any HTTPS or WSS connection; a
// second call does nothing.
void tls_install_default_provider();

}  // namespace tolvera
