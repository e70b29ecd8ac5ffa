#include "app/app.hpp"

#include <openssl/crypto.h>

int main(int argc, char** argv)
{
  // No OpenSSL clean-up at exit: libnats frees OpenSSL's compression list
  // when it closes after a TLS connection to NATS without forgetting it, and
  // OpenSSL's own exit handler would free it a second time. The process is
  // ending; what OpenSSL holds goes with it. Must come before any other
  // OpenSSL call, which would register the handler.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return hub::app::run(argc, argv);
}
