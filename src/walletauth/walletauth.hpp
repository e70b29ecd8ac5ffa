#pragma once
// Proof that a client holds the Solana wallet it names: a random challenge
// signed with the wallet's Ed25519 key.

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::walletauth {

using Nonce = std::array<std::uint8_t, 32>;

/// 32 bytes from the secure random source, or an error when it fails.
common::Result<Nonce> NewNonce();

/// Checks that `signature` (Base58, 64 bytes) is a pure Ed25519 signature of
/// `nonce` by the key `wallet` (Base58, 32 bytes). Errors, no prefix:
/// "invalid wallet address", "wallet signature verification failed".
common::Status Verify(std::string_view wallet, std::span<const std::uint8_t> nonce,
                      std::string_view signature);

/// Base58, Bitcoin alphabet; each leading zero byte is one leading "1".
std::string Base58Encode(std::span<const std::uint8_t> bytes);
/// nullopt for an empty text or a character outside the alphabet (white
/// space included). Leading "1"s become leading zero bytes.
std::optional<std::vector<std::uint8_t>> Base58Decode(std::string_view text);

/// The sentinels Verify returns (compare with Error::is).
const common::Error& ErrInvalidWallet();
const common::Error& ErrBadSignature();

} // namespace hub::walletauth
