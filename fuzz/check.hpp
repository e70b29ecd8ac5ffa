#pragma once
// What the fuzz targets share: how an input becomes text, and how a broken
// property is reported.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace hub::fuzz {

/// Reports a broken property. An abort is what libFuzzer keeps as a crash
/// and what fails the seed replay, with or without the sanitizers.
inline void check(bool ok)
{
  if (!ok)
    std::abort();
}

/// The input as the text a parser is handed.
inline std::string_view inputText(const std::uint8_t* data, std::size_t size)
{
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace hub::fuzz
