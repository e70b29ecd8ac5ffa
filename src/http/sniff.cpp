/*
 * Picks a content type in two independent ways: a table lookup by file extension, and a test of
 * the leading bytes against an ordered signature list. detectContentType trims the data, finds the
 * first non-whitespace byte once, and hands both to the match overload for each signature's type
 * through std::visit. An overload returns an empty view for no match, so the first non-empty
 * result wins. Returned views refer to string literals and do not depend on the input's lifetime.
 */
#include "http/sniff.hpp"

#include <array>
#include <cstdint>
#include <variant>

namespace hub::http {

namespace {

bool isWs(unsigned char c) noexcept
{
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagEnd(unsigned char c) noexcept
{
  return c == ' ' || c == '>';
}

unsigned char byteAt(std::string_view s, std::size_t i) noexcept
{
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 even where char is signed. The
  // index is not checked; callers test the size first.
  return static_cast<unsigned char>(s[i]);
}

// A tag opening an HTML document: letters match either case, then a space or '>'.
struct HtmlSig
{
  std::string_view tag;
};

// Matches when each data byte ANDed with its mask byte equals the pattern byte. mask and pat must
// have equal length, and pat must be 0 wherever mask is 0, or the entry could never match.
struct MaskedSig
{
  std::string_view mask;
  std::string_view pat;
  bool skipWs;
  std::string_view type;
};

struct ExactSig
{
  std::string_view prefix;
  std::string_view type;
};

// Carries no data: the type alone selects the match overload.
struct Mp4Sig
{};
struct TextSig
{};

using Sig = std::variant<HtmlSig, MaskedSig, ExactSig, Mp4Sig, TextSig>;

using namespace std::string_view_literals;

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// Tried from first to last, so a broad entry has to follow the narrower ones. The sv suffix keeps
// embedded zero bytes, at which a view made from a plain literal would end. "AIFF" is a separate
// literal because its A would otherwise be read as another hex digit of the \x00 before it.
const std::array sigs = {
    Sig{HtmlSig{"<!DOCTYPE HTML"}}, Sig{HtmlSig{"<HTML"}}, Sig{HtmlSig{"<HEAD"}}, Sig{HtmlSig{"<SCRIPT"}},
    Sig{HtmlSig{"<IFRAME"}}, Sig{HtmlSig{"<H1"}}, Sig{HtmlSig{"<DIV"}}, Sig{HtmlSig{"<FONT"}},
    Sig{HtmlSig{"<TABLE"}}, Sig{HtmlSig{"<A"}}, Sig{HtmlSig{"<STYLE"}}, Sig{HtmlSig{"<TITLE"}},
    Sig{HtmlSig{"<B"}}, Sig{HtmlSig{"<BODY"}}, Sig{HtmlSig{"<BR"}}, Sig{HtmlSig{"<P"}}, Sig{HtmlSig{"<!--"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"}},
    Sig{ExactSig{"%PDF-"sv, "application/pdf"}}, Sig{ExactSig{"%!PS-Adobe-"sv, "application/postscript"}},
    // Byte order marks.
    Sig{MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"}},
    Sig{MaskedSig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"}},
    // Images.
    Sig{ExactSig{"\x00\x00\x01\x00"sv, "image/x-icon"}}, Sig{ExactSig{"\x00\x00\x02\x00"sv, "image/x-icon"}},
    Sig{ExactSig{"BM"sv, "image/bmp"}}, Sig{ExactSig{"GIF87a"sv, "image/gif"}},
    Sig{ExactSig{"GIF89a"sv, "image/gif"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"}},
    Sig{ExactSig{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"}}, Sig{ExactSig{"\xFF\xD8\xFF"sv, "image/jpeg"}},
    // Audio and video.
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "FORM\x00\x00\x00\x00"
                  "AIFF"sv,
                  false, "audio/aiff"}},
    Sig{MaskedSig{"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00"
                  "AVI "sv,
                  false, "video/avi"}},
    Sig{MaskedSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
                  "audio/wave"}},
    Sig{Mp4Sig{}}, Sig{ExactSig{"\x1A\x45\xDF\xA3"sv, "video/webm"}},
    // Fonts: 34 bytes of anything, then "LP".
    Sig{MaskedSig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
                  "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
                  false, "application/vnd.ms-fontobject"}},
    Sig{ExactSig{"\x00\x01\x00\x00"sv, "font/ttf"}}, Sig{ExactSig{"OTTO"sv, "font/otf"}},
    Sig{ExactSig{"ttcf"sv, "font/collection"}}, Sig{ExactSig{"wOFF"sv, "font/woff"}},
    Sig{ExactSig{"wOF2"sv, "font/woff2"}},
    // Archives.
    Sig{ExactSig{"\x1F\x8B\x08"sv, "application/x-gzip"}}, Sig{ExactSig{"PK\x03\x04"sv, "application/zip"}},
    Sig{ExactSig{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"}},
    Sig{ExactSig{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"}},
    Sig{ExactSig{"\x00\x61\x73\x6D"sv, "application/wasm"}},
    Sig{TextSig{}}, // last: anything without binary bytes
};

// Needs one byte beyond the tag: "<a href" matches "<A", but "<abbr>" does not, as 'b' ends no
// tag, and neither does a bare "<a" at the end of the data.
std::string_view match(const HtmlSig& s, std::string_view data, std::size_t firstNonWs)
{
  data.remove_prefix(firstNonWs);
  if (data.size() < s.tag.size() + 1)
    return {};
  for (std::size_t i = 0; i < s.tag.size(); ++i)
  {
    unsigned char b = byteAt(s.tag, i);
    unsigned char db = byteAt(data, i);
    // Clearing bit 0x20 upper-cases an ASCII letter: 'h', 0x68, becomes 0x48, 'H'. It is done only
    // where the tag has a letter, so '<', '!' and digits must match exactly.
    if (b >= 'A' && b <= 'Z')
      db &= 0xDF;
    if (b != db)
      return {};
  }
  return isTagEnd(byteAt(data, s.tag.size())) ? htmlType : std::string_view{};
}

std::string_view match(const MaskedSig& s, std::string_view data, std::size_t firstNonWs)
{
  if (s.skipWs)
    data.remove_prefix(firstNonWs);
  if (data.size() < s.pat.size())
    return {};
  // A zero mask byte turns any data byte into 0, so "RIFF", four arbitrary bytes and "WAVE" match
  // the WAVE entry.
  for (std::size_t i = 0; i < s.pat.size(); ++i)
    if ((byteAt(data, i) & byteAt(s.mask, i)) != byteAt(s.pat, i))
      return {};
  return s.type;
}

std::string_view match(const ExactSig& s, std::string_view data, std::size_t)
{
  return data.starts_with(s.prefix) ? s.type : std::string_view{};
}

// Reads the first box: a four-byte size, "ftyp", then four-byte brands, of which one must begin
// with "mp4".
std::string_view match(const Mp4Sig&, std::string_view data, std::size_t)
{
  if (data.size() < 12)
    return {};
  std::uint32_t boxSize = 0;
  // Big-endian: the bytes 00 00 00 18 give 24.
  for (std::size_t i = 0; i < 4; ++i)
    boxSize = (boxSize << 8) | byteAt(data, i);
  // The whole box must lie within the trimmed data, which keeps the substr offsets below in range.
  // A size of 0 passes here, but then the brand loop does not run.
  if (data.size() < boxSize || boxSize % 4 != 0)
    return {};
  if (data.substr(4, 4) != "ftyp")
    return {};
  // A box of 24 bytes has its brands compared at offsets 8, 16 and 20.
  for (std::size_t st = 8; st < boxSize; st += 4)
  {
    if (st == 12)
      continue; // the major brand's version number
    if (data.substr(st, 3) == "mp4")
      return "video/mp4";
  }
  return {};
}

// Refuses control bytes other than tab, LF, FF, CR and ESC (0x1B). Bytes from 0x80 up pass, so
// UTF-8 without a byte order mark counts as text, and empty or all-whitespace data does too.
std::string_view match(const TextSig&, std::string_view data, std::size_t firstNonWs)
{
  for (std::size_t i = firstNonWs; i < data.size(); ++i)
  {
    unsigned char b = byteAt(data, i);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return {};
  }
  return "text/plain; charset=utf-8";
}

} // namespace

std::string_view typeByExtension(std::string_view ext)
{
  struct Entry
  {
    std::string_view ext;
    std::string_view type;
  };
  // Keys must be lower case and include the dot, because they are compared with the lowered input
  // as it stands.
  static constexpr Entry types[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Every key is shorter than this, so a longer extension is turned away before it is copied.
  if (ext.size() > 8)
    return {};
  std::string lower(ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : types)
    if (e.ext == lower)
      return e.type;
  return {};
}

std::string_view detectContentType(std::string_view data)
{
  if (data.size() > sniffLen)
    data = data.substr(0, sniffLen);
  std::size_t firstNonWs = 0;
  // For all-whitespace data this stops at data.size(), which is still a valid length for
  // remove_prefix.
  while (firstNonWs < data.size() && isWs(byteAt(data, firstNonWs)))
    ++firstNonWs;
  for (const auto& sig : sigs)
  {
    auto type = std::visit([&](const auto& s) { return match(s, data, firstNonWs); }, sig);
    if (!type.empty())
      return type;
  }
  // Reached only when the closing TextSig entry has found a binary byte.
  return "application/octet-stream";
}

} // namespace hub::http
