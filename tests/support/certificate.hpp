#pragma once
// Self-signed certificates for the TLS tests.

#include <filesystem>

namespace hub::test {

/// Writes a self-signed P-256 certificate for 127.0.0.1, valid for two days,
/// to `cert` and its key to `key` (both PEM), with the openssl tool. Returns
/// whether openssl succeeded.
bool makeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);

} // namespace hub::test
