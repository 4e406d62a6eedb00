#include "base/tls.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace tolvera {

void tls_install_default_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
  });
}

}  // namespace tolvera
