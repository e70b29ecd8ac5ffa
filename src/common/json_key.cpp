#include "common/json_key.hpp"

#include "common/quote.hpp"

namespace hub::common {
namespace {

// The ASCII letter `key` starts with once folded, and its length; 0 when the
// character cannot fold onto ASCII.
char foldOne(std::string_view key, std::size_t& len) noexcept
{
  const auto c = static_cast<unsigned char>(key[0]);
  if (c < 0x80)
  {
    len = 1;
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  const int cp = decodeUtf8(key, len);
  if (cp == 0x212A)
    return 'k';
  if (cp == 0x017F)
    return 's';
  return '\0';
}

} // namespace

bool foldKey(std::string_view key, std::string& out)
{
  // Keys are nearly always ASCII, and folding those needs no decoding: this
  // runs for every key of every message read.
  out.resize(key.size());
  char* const o = out.data();
  std::size_t ascii = 0;
  for (; ascii < key.size(); ++ascii)
  {
    const auto c = static_cast<unsigned char>(key[ascii]);
    if (c >= 0x80)
      break;
    o[ascii] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  out.resize(ascii);
  for (std::size_t i = ascii; i < key.size();)
  {
    std::size_t len = 0;
    const char c = foldOne(key.substr(i), len);
    // A NUL in the key folds to itself; only a character outside ASCII
    // that has no ASCII folding ends the match.
    if (c == '\0' && key[i] != '\0')
      return false;
    out += c;
    i += len;
  }
  return true;
}

} // namespace hub::common
