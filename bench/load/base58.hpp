// Base58 with the Bitcoin alphabet, as wallets, challenges and signatures are
// written. Quadratic, which is fine for 32- and 64-byte values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hub::load {

inline constexpr std::string_view base58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

inline std::string base58(const unsigned char* data, std::size_t n)
{
  std::vector<unsigned char> digits; // base 58, least significant first
  for (std::size_t i = 0; i < n; ++i)
  {
    unsigned carry = data[i];
    for (auto& d : digits)
    {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0)
    {
      digits.push_back(static_cast<unsigned char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < n && data[i] == 0; ++i)
    out += '1';
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out += base58Alphabet[*it];
  return out;
}

inline bool unbase58(std::string_view text, std::vector<unsigned char>& out)
{
  std::vector<unsigned char> bytes; // base 256, least significant first
  for (char ch : text)
  {
    auto pos = base58Alphabet.find(ch);
    if (pos == std::string_view::npos)
      return false;
    auto carry = static_cast<unsigned>(pos);
    for (auto& b : bytes)
    {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0)
    {
      bytes.push_back(static_cast<unsigned char>(carry & 0xff));
      carry >>= 8;
    }
  }
  out.clear();
  for (std::size_t i = 0; i < text.size() && text[i] == '1'; ++i)
    out.push_back(0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return true;
}

} // namespace hub::load
