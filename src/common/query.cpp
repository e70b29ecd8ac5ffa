/*
 * Looks up one parameter in the query part of a request target, and compares a token with the
 * wanted one. queryValue takes the pairs between '&' signs in order and runs formDecode on the key
 * first, then on the value. A pair that fails at either step is passed over, and the search goes
 * on with the next.
 */
#include "common/query.hpp"

#include "common/strings.hpp"

#include <openssl/crypto.h>

namespace hub::common {
namespace {

// nullopt on a broken escape, so the pair is skipped as a whole.
std::optional<std::string> formDecode(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
  {
    char ch = s[i];
    if (ch == '+')
      out.push_back(' ');
    else if (ch == '%')
    {
      // Both digits must be there: "%4" is refused because i + 2 equals the size, while "%41"
      // gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= s.size())
        return std::nullopt;
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    else
      out.push_back(ch);
  }
  return out;
}

} // namespace

std::optional<std::string> queryValue(std::string_view target, std::string_view key)
{
  auto q = target.find('?');
  if (q == std::string_view::npos)
    return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty())
  {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moving on before the checks lets each continue below reach the next pair instead of looping
    // on this one.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ';' makes the pair invalid rather than a separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    auto eq = pair.find('=');
    auto k = formDecode(pair.substr(0, eq));
    if (!k || *k != key)
      continue;
    auto v = formDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v)
      continue;
    return v;
  }
  return std::nullopt;
}

bool tokenMatches(std::string_view given, std::string_view want) noexcept
{
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

} // namespace hub::common
