/*
 * Turns a raw request target into a decoded path and an undecoded query, and turns decoded paths
 * into the forms used for routing, links, HTML text and file names. The functions share no state,
 * and malformed input is reported as nullopt. cleanSlashPath does the lexical work for both
 * cleanRequestPath and mapToFile, and it treats '%' as an ordinary character, so escapes have to
 * be decoded before it runs.
 */
#include "http/path.hpp"

#include "common/strings.hpp"

namespace hub::http {

namespace {

// Bytes escapePath copies as they are. '/' is among them so separators survive, while '%' and '?'
// are not, as they would be read as an escape or the start of a query.
bool unescapedInPath(unsigned char c) noexcept
{
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c)
  {
  case '-':
  case '_':
  case '.':
  case '~':
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '@':
    return true;
  default:
    return false;
  }
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
  {
    if (s[i] != '%')
    {
      out += s[i];
      continue;
    }
    // Two more characters must follow: "%4" at the end stops here, "%41" passes.
    if (i + 2 >= s.size())
      return std::nullopt;
    int hi = common::hexDigit(s[i + 1]);
    int lo = common::hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<Target> parseTarget(std::string_view target)
{
  if (target.empty())
    return std::nullopt;
  if (target.front() != '/')
  {
    // Absolute form, as proxies send it: drop scheme and authority.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
      return std::nullopt;
    for (char c : target.substr(0, scheme))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '-' || c == '.'))
        return std::nullopt;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  Target t;
  std::string_view rawPath = target;
  // The split comes before decoding, so an escaped %3F stays in the path: "/a%3Fb?c" gives path
  // "/a?b" and query "c".
  if (auto q = target.find('?'); q != std::string_view::npos)
  {
    rawPath = target.substr(0, q);
    t.rawQuery = std::string(target.substr(q + 1));
  }
  auto path = percentDecode(rawPath);
  if (!path)
    return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string cleanSlashPath(std::string_view p)
{
  if (p.empty())
    return ".";
  const bool rooted = p.front() == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0; // out[:dotdot] is fixed: a rooted "/" or leading ".." segments
  if (rooted)
  {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n)
  {
    if (p[r] == '/')
    {
      ++r;
    }
    else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/'))
    {
      ++r;
    }
    else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/'))
    {
      r += 2;
      if (out.size() > dotdot)
      {
        // Drops the last segment with its slash: "/a/b" shrinks to "/a", and "/a" to "/", since w
        // stops at dotdot.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      }
      else if (!rooted)
      {
        if (!out.empty())
          out += '/';
        out += "..";
        // A kept ".." can't be removed by a later one, so "../.." stays whole.
        dotdot = out.size();
      }
    }
    else
    {
      // The separator goes in before a segment, never after, so no trailing slash is left.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out += '/';
      for (; r < n && p[r] != '/'; ++r)
        out += p[r];
    }
  }
  if (out.empty())
    return ".";
  return out;
}

std::string cleanRequestPath(std::string_view p)
{
  if (p.empty())
    return "/";
  std::string rooted;
  if (p.front() != '/')
  {
    rooted.reserve(p.size() + 1);
    rooted += '/';
    rooted += p;
    // p now views rooted, which is declared outside the block so that it outlives this use.
    p = rooted;
  }
  std::string clean = cleanSlashPath(p);
  if (p.back() == '/' && clean != "/")
    clean += '/';
  return clean;
}

std::string escapePath(std::string_view p)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p)
  {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (unescapedInPath(c))
    {
      out += ch;
    }
    else
    {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string relativeRef(std::string_view name)
{
  auto firstSegment = name.substr(0, name.find('/'));
  // Only a colon before the first '/' could end a scheme, and escapePath leaves colons alone:
  // "a/b:c" needs no prefix.
  std::string out = firstSegment.find(':') != std::string_view::npos ? "./" : "";
  out += escapePath(name);
  return out;
}

std::string htmlEscape(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (char c : s)
  {
    switch (c)
    {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::optional<std::string> mapToFile(std::string_view root, std::string_view requestPath)
{
  std::string rooted = "/";
  rooted += requestPath;
  std::string rel = cleanSlashPath(rooted);
  if (rel.find('\0') != std::string::npos)
    return std::nullopt;
  std::string dir = root.empty() ? std::string(".") : std::string(root);
  // rel is rooted and clean, so appending it cannot climb out of dir.
  std::string joined = dir;
  joined += rel;
  // Cleaned again for the root's own form: "/srv/" with "/x" gives "/srv/x", and an empty root
  // gives "x".
  return cleanSlashPath(joined);
}

} // namespace hub::http
