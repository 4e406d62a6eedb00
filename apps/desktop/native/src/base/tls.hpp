#pragma once
// Process-wide TLS set-up, in the base layer so that every layer that opens a connection
// (sessions, the updater, the pages' backend) can make sure it ran.

namespace tolvera {

// Installs the process-wide default TLS provider before any HTTPS or WSS connection; a
// second call does nothing.
void tls_install_default_provider();

}  // namespace tolvera
