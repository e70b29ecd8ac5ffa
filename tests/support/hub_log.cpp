/*
 * Reads a port out of log text by cutting out the address after a prefix and parsing what follows
 * its last colon.
 */
#include "support/hub_log.hpp"

#include <charconv>

namespace hub::test {

int loggedPort(const std::string& log, std::string_view prefix)
{
  const auto at = log.find(prefix);
  if (at == std::string::npos)
    return 0;
  const auto start = at + prefix.size();
  const auto end = log.find_first_of(" \n", start);
  if (end == std::string::npos)
    return 0; // the line is not complete yet
  const std::string_view addr = std::string_view(log).substr(start, end - start);
  // An IPv6 host has colons of its own, so only the last one marks the port.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return 0;
  int port = 0;
  const auto digits = addr.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && ptr == digits.data() + digits.size() ? port : 0;
}

} // namespace hub::test
