// Request targets as they reach the router and the dashboard: parsing must
// never crash; a clean path must be a fixed point of cleaning, hold no dot or
// empty segments, survive escaping, and map to a file name inside the
// dashboard directory. Range headers must resolve to ranges inside the file.
#include "http/path.hpp"
#include "http/sniff.hpp"
#include "http/static_files.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool hasDotSegment(std::string_view p)
{
  std::size_t pos = 0;
  while (pos <= p.size())
  {
    auto next = p.find('/', pos);
    if (next == std::string_view::npos)
      next = p.size();
    auto seg = p.substr(pos, next - pos);
    if (seg == "." || seg == "..")
      return true;
    pos = next + 1;
  }
  return false;
}

} // namespace

using hub::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  using namespace hub::http;
  if (size > 4096)
    return 0;
  std::string_view text = hub::fuzz::inputText(data, size);

  auto target = parseTarget(text);
  if (target)
  {
    const std::string clean = cleanRequestPath(target->path);
    check(!clean.empty() && clean.front() == '/');
    check(cleanRequestPath(clean) == clean);
    check(clean.find("//") == std::string::npos);
    check(!hasDotSegment(clean));

    auto escaped = escapePath(clean);
    auto back = percentDecode(escaped);
    check(back && *back == clean);
    check(escaped.find_first_of("?# \r\n") == std::string::npos);

    if (auto file = mapToFile("web", target->path))
    {
      check(*file == "web" || file->starts_with("web/"));
      check(!hasDotSegment(*file));
    }
    else
    {
      check(target->path.find('\0') != std::string::npos);
    }
    (void)htmlEscape(relativeRef(target->path));
  }

  std::uint64_t fileSize = size;
  auto ranges = parseRange(text, fileSize);
  if (ranges.kind != RangeParse::Kind::Ok)
    check(ranges.ranges.empty());
  for (const auto& r : ranges.ranges)
    check(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start);

  (void)detectContentType(text);
  (void)parseHttpDate(text);
  return 0;
}
