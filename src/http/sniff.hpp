#pragma once
// Content types for the dashboard: by file extension, else by content.

#include <string>
#include <string_view>

namespace hub::http {

/// How many leading bytes detectContentType looks at.
inline constexpr std::size_t sniffLen = 512;

/// The type for a file extension (".html", letter case ignored), or "" when
/// the extension is not one the hub knows.
std::string_view typeByExtension(std::string_view ext);

/// The WHATWG MIME sniffing algorithm over the first sniffLen bytes of
/// `data`: HTML and XML tags, PDF, PostScript, images, audio, video, fonts,
/// archives, then "text/plain; charset=utf-8" when no binary byte is seen,
/// else "application/octet-stream".
std::string_view detectContentType(std::string_view data);

} // namespace hub::http
