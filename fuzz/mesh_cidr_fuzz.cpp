// Prefix texts for the mesh pool: parsing must never crash; an accepted
// prefix must hand out distinct addresses that its own text parses back to
// the same pool, and a refused one must say "mesh: bad cidr" with a cause.
#include "mesh/allocator.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using hub::mesh::Allocator;
  if (size > 256)
    return 0;
  std::string_view text = hub::fuzz::inputText(data, size);
  auto a = hub::mesh::NewAllocator(text);
  if (!a)
  {
    check(a.error().text().rfind("mesh: bad cidr ", 0) == 0 && a.error().cause() != nullptr);
    return 0;
  }
  const std::string masked = (*a)->prefixText();
  auto again = hub::mesh::NewAllocator(masked);
  check(again && (*again)->prefixText() == masked);

  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i)
  {
    auto ip = (*a)->Allocate(std::to_string(i));
    if (!ip)
    {
      check(ip.error().text() == "mesh: address pool " + masked + " exhausted");
      break;
    }
    check(seen.insert(hub::mesh::addressText(*ip)).second);
    auto same = (*a)->Allocate(std::to_string(i));
    check(same && *same == *ip);
  }
  return 0;
}
