#pragma once
// The start-up lines every configuration writes one of, as the log spells
// them: shared by the in-process table and the tests of the built hub.

#include <string>

namespace hub::test::startup {

inline const std::string walletOn =
    "Quillbrook hub: wallet auth enabled (clients must sign a challenge with their Solana wallet)";
inline const std::string walletOff = "Quillbrook hub: \u26a0 wallet auth DISABLED (--no-wallet-auth) "
                                     "\u2014 clients are not identity-verified";
inline const std::string gateOff = "Quillbrook hub: shared-secret gate off (no --token)";
inline const std::string gateOn = "Quillbrook hub: shared-secret gate on (token required on /ws)";
inline const std::string aiOff =
    "Quillbrook hub: AI-assisted control disabled (no --anthropic-key / ANTHROPIC_API_KEY)";
inline const std::string stunOnly = "Quillbrook hub: WebRTC ICE \u2014 STUN only, no TURN relay "
                                    "(direct-or-fail across restrictive NATs)";
inline const std::string iceNone = "Quillbrook hub: WebRTC ICE \u2014 none advertised";
inline const std::string anyoneLine = "Quillbrook hub: Anyone relay status ON \u2014 this host also runs an "
                                      "Anyone relay (earning $ANYONE); dashboard reads /anyone/status";
inline const std::string tlsHalf = "Quillbrook hub: \u26a0 both --tls-cert and --tls-key are required "
                                   "for TLS; serving plain HTTP";

} // namespace hub::test::startup
