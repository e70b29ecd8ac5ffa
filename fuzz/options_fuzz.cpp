// The command-line parser on arbitrary argument vectors: the input is split
// into arguments at NUL bytes. Parsing must return a value or an error, never
// crash or exit; durations and integers it accepts must survive a round trip
// through their printed form.
#include "app/options.hpp"
#include "common/strings.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input = hub::fuzz::inputText(data, size);
  std::vector<std::string_view> args;
  while (true)
  {
    auto nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos)
      break;
    input.remove_prefix(nul + 1);
  }

  auto parsed = hub::app::parseOptions(args);
  if (!parsed && parsed.error().text().empty())
    __builtin_trap();

  for (auto arg : args)
  {
    if (auto d = hub::app::parseDuration(arg))
    {
      auto again = hub::app::parseDuration(hub::app::formatDuration(*d));
      if (!again || *again != *d)
        __builtin_trap();
    }
    if (auto n = hub::common::parseInt64(arg))
    {
      auto again = hub::common::parseInt64(std::to_string(*n));
      if (!again || *again != *n)
        __builtin_trap();
    }
    (void)hub::app::stunList(arg);
  }
  return 0;
}
