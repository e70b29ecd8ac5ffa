// Outbound URLs (ANTHROPIC_BASE_URL, the Anyone status address) as the HTTP
// client parses them: never a crash, and what it accepts is a plain host,
// a numeric port and an absolute target, with nothing that could split the
// request line or name another host.
#include "common/http_client.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 4096)
    return 0;
  std::string_view text = hub::fuzz::inputText(data, size);
  auto url = hub::common::parseUrl(text);
  if (!url)
    return 0;
  check(!url->host.empty());
  check(url->host.find_first_of("/?#@ \r\n") == std::string::npos);
  check(!url->port.empty() && url->port.size() <= 5);
  for (char c : url->port)
    check(c >= '0' && c <= '9');
  check(!url->target.empty() && url->target.front() == '/');
  check(url->target.find_first_of(" \r\n#") == std::string::npos);
  return 0;
}
