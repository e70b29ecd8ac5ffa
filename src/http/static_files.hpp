#pragma once
// The static dashboard: the files under one directory, read-only.

#include "http/types.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::http {

/// A handler serving the directory `dir` (relative names are taken from the
/// working directory, looked up again on every request). Directories get
/// their index.html or a listing; files get a type by extension or by
/// content, Last-Modified, conditional requests and byte ranges, and their
/// bytes are read from disk only as the reply is sent (common::FileContent),
/// so no file is ever held whole. Every
/// method is served alike; for HEAD the body is left out. The directory is
/// not checked here: when it is missing, every request answers 404.
Handler staticDashboard(std::string dir);

/// One byte range, resolved against a size.
struct ByteRange
{
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

/// The outcome of reading a Range header against a content size.
struct RangeParse
{
  enum class Kind
  {
    Ok,
    Invalid,
    NoOverlap
  };
  Kind kind = Kind::Ok;
  std::vector<ByteRange> ranges; // empty with Ok: serve the whole content
};

/// Parses "bytes=a-b, c-, -n" against `size`. Ranges that start past the end
/// are dropped; NoOverlap when nothing is left of a non-empty list.
RangeParse parseRange(std::string_view header, std::uint64_t size);

/// An HTTP date (IMF-fixdate, RFC 850 or asctime form), as seconds since the
/// epoch; nullopt when it is none of them.
std::optional<std::time_t> parseHttpDate(std::string_view text);

/// IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHttpDate(std::time_t t);

} // namespace hub::http
