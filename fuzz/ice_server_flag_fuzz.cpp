// The ice-server option texts and TURN usernames: parsing must never crash;
// every parsed entry has exactly one URL, none of its pieces starts or ends
// with ASCII white space, and a username is accepted only with a key that
// matches the password minted for it.
#include "ice/ice.hpp"
#include "check.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool trimmed(std::string_view s)
{
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

} // namespace

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using namespace hub::ice;
  if (size > 4096)
    return 0;
  std::string_view text = hub::fuzz::inputText(data, size);

  // One option per line.
  IceServerFlag flag;
  for (std::size_t start = 0; start <= text.size();)
  {
    const auto end = std::min(text.find('\n', start), text.size());
    flag.Set(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  for (const Server& s : flag.parsed())
  {
    check(s.URLs.size() == 1 && !s.URLs[0].empty());
    check(trimmed(s.URLs[0]) && trimmed(s.Username) && trimmed(s.Credential));
    check(s.URLs[0].find(',') == std::string::npos && s.Username.find(',') == std::string::npos);
  }

  static const auto provider = [] {
    Config cfg;
    cfg.Secret = "fuzz";
    return *hub::ice::New(
        cfg, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
  }();
  if (auto key = provider->authenticate(text, "quillbrook"))
    check(*key == hub::turn::longTermKey(text, "quillbrook", passwordFor("fuzz", text)));
  return 0;
}
