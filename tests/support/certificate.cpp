/*
 * Runs openssl through runTool and takes exit status 0 as success; -nodes leaves the key
 * unencrypted, so loading it needs no passphrase.
 */
#include "support/certificate.hpp"

#include "support/child_process.hpp"

namespace hub::test {

bool makeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key)
{
  return runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", key.string(), "-out", cert.string()})
             .first == 0;
}

} // namespace hub::test
