#pragma once
// Reading the shared-secret token from a request target, the same way for
// every route that is gated by it.

#include <optional>
#include <string>
#include <string_view>

namespace hub::common {

/// The first value of the query parameter `key` in a request target, decoded
/// as a form value ("+" is a space, %XX one byte). Pairs that cannot be
/// decoded (a bad %-escape) or that hold a raw ";" are skipped, as are their
/// keys; a key without "=" has the empty value. nullopt when no pair has the
/// key. Never throws.
std::optional<std::string> queryValue(std::string_view target, std::string_view key);

/// Whether a client's token equals the configured one. Only the length may
/// leak through timing, never the contents.
bool tokenMatches(std::string_view given, std::string_view want) noexcept;

} // namespace hub::common
