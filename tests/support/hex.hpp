#pragma once
// Hex text for test vectors (RFCs print their bytes that way).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hub::test {

/// The bytes that pairs of hex digits (either case) spell; a trailing odd
/// digit is ignored. Only for well-formed vectors written in a test.
std::vector<std::uint8_t> fromHex(std::string_view text);

/// Lower-case hex digits, two for each byte.
std::string toHex(std::span<const std::uint8_t> bytes);

} // namespace hub::test
