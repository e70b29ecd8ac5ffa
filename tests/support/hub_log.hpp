#pragma once
// Ports read off the hub's start-up log: a black-box test starts the hub on
// port 0 and dials what the hub says it bound, so no test ever hands it a port
// that something else may have taken in the meantime.

#include <string>
#include <string_view>

namespace hub::test {

/// The port of the HOST:PORT that follows `prefix` in the first log line
/// holding it, such as "signaling on ", "metrics on " or
/// "embedded TURN/STUN relay on "; 0 when there is no such complete line.
int loggedPort(const std::string& log, std::string_view prefix);

} // namespace hub::test
