// Request targets as clients send them to /ws: reading the "token" query value
// must never crash, and what it returns is bounded by what was sent.
#include "common/query.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view target = hub::fuzz::inputText(data, size);
  auto token = hub::common::queryValue(target, "token");
  if (token)
  {
    check(token->size() < size);
    check(target.find('?') != std::string_view::npos);
  }
  // Reading is deterministic: a second pass gives the same answer.
  check(hub::common::queryValue(target, "token") == token);
  return 0;
}
