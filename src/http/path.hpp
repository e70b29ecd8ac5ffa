#pragma once
// Request-target parsing and the path forms the router and the dashboard use.
// Pure functions on text, so they can be fuzzed and tested without a socket.

#include <optional>
#include <string>
#include <string_view>

namespace hub::http {

/// The parts of a request target the hub looks at. `path` is percent-decoded;
/// `rawQuery` is kept as sent (without the '?').
struct Target
{
  std::string path;
  std::string rawQuery;
};

/// Splits an origin-form ("/a?b") or absolute-form ("http://h/a?b") target
/// and decodes the path. nullopt for anything else, and for a bad %-escape.
std::optional<Target> parseTarget(std::string_view target);

/// %XX decoding; '+' stays '+'. nullopt when a '%' is not followed by two
/// hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s);

/// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".."
/// resolved, no trailing slash; "" becomes ".". A rooted path never climbs
/// above "/".
std::string cleanSlashPath(std::string_view p);

/// The form the router accepts: rooted, cleaned, with a trailing slash kept
/// when the original had one.
std::string cleanRequestPath(std::string_view p);

/// Escapes a decoded path for use in a URL (Location headers, hrefs).
std::string escapePath(std::string_view p);

/// A relative reference to `name` that a browser cannot mistake for a scheme
/// ("a:b" becomes "./a:b"), escaped.
std::string relativeRef(std::string_view name);

/// & < > " ' as HTML entities.
std::string htmlEscape(std::string_view s);

/// The file-system name under `root` for a request path, or nullopt when the
/// name cannot be used as a plain path (it holds a NUL byte). The result
/// never leaves `root`: the path is cleaned as a rooted path first.
std::optional<std::string> mapToFile(std::string_view root, std::string_view requestPath);

} // namespace hub::http
