/*
 * Serves one directory over HTTP. A request enters through the handler that staticDashboard
 * returns and reaches serveStatic, which parses the target, maps it to a file, opens it, and then
 * redirects, lists a directory or hands the open descriptor to serveContent. Conditional headers
 * are settled before content type and ranges, since a 304 or 412 makes the rest needless. Once a
 * file is open, decisions rest on fstat of its descriptor and not on the path, so type, size and
 * bytes belong to the same file. The handler keeps nothing between requests but the directory
 * name.
 */
#include "http/static_files.hpp"

#include "common/http_reply.hpp"
#include "common/logger.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hub::http {

namespace {

namespace bh = beast::http;
using bh::field;
using bh::status;

// Closes the descriptor it holds on every return path.
class Fd
{
public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swaps instead of closing: the old descriptor moves into `o` and is closed when `o` is
  // destroyed. serveStatic depends on this when the index file takes the directory's place.
  Fd& operator=(Fd&& o) noexcept
  {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd()
  {
    // A negative value means nothing is held: the open failed, or the descriptor was moved out or
    // released.
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

private:
  int fd_;
};

Response makeResponse(const Request& req)
{
  Response res;
  res.version(req.version());
  return res;
}

Response errorReply(const Request& req, status s, std::string_view message)
{
  auto res = makeResponse(req);
  common::plainError(res, s, message);
  return res;
}

// Only these two say anything true to the client; everything else is "our fault".
Response errnoReply(const Request& req, int err)
{
  if (err == ENOENT)
    return errorReply(req, status::not_found, "404 page not found");
  if (err == EACCES || err == EPERM)
    return errorReply(req, status::forbidden, "403 Forbidden");
  return errorReply(req, status::internal_server_error, "500 Internal Server Error");
}

// A failed open of "a/b/c" where "a/b" is a file is a missing page, not a
// server fault: walk the prefixes to tell the two apart.
int mapOpenError(int err, const std::string& name)
{
  if (err == ENOENT || err == EACCES || err == EPERM)
    return err;
  std::size_t pos = 0;
  while (pos <= name.size())
  {
    auto next = name.find('/', pos);
    if (next == std::string::npos)
      next = name.size();
    // Empty elements, such as the one before a leading slash, are skipped. Otherwise the first
    // prefix of "/a/b" would be the empty string, whose stat fails and would end the walk at once.
    if (next > pos)
    {
      struct stat st
      {};
      // When a prefix cannot be examined, the walk proves nothing and the original error stands.
      if (::stat(name.substr(0, next).c_str(), &st) != 0)
        return err;
      if (!S_ISDIR(st.st_mode))
        return ENOENT;
    }
    pos = next + 1;
  }
  return err;
}

// The location may be relative ("./", "docs/"): the client resolves it against the URL it asked
// for. The query is appended exactly as it came, so it survives the redirect undecoded.
Response localRedirect(const Request& req, const std::string& location, const std::string& rawQuery)
{
  auto res = makeResponse(req);
  res.result(status::moved_permanently);
  std::string loc = location;
  if (!rawQuery.empty())
  {
    loc += '?';
    loc += rawQuery;
  }
  res.set(field::location, loc);
  return res;
}

// The last element of a slash path, as a file name ("/a/b/" gives "b", "/" gives "/").
std::string baseName(std::string_view p)
{
  if (p.empty())
    return ".";
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/")
    return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos)
    p.remove_prefix(slash + 1);
  return std::string(p);
}

// Searches from the end, so "a.tar.gz" gives ".gz", dot included. A slash stops the search:
// "v1.2/readme" has no extension, and the result is empty.
std::string_view extension(std::string_view name)
{
  for (std::size_t i = name.size(); i > 0; --i)
  {
    if (name[i - 1] == '/')
      break;
    if (name[i - 1] == '.')
      return name.substr(i - 1);
  }
  return {};
}

// None means that the header is absent or cannot be used, so it decides nothing. True and False
// say whether the condition holds; for If-Modified-Since, False means "not modified".
enum class Cond
{
  None,
  True,
  False
};

// One entity tag at the start of `s` ("x", W/"x"); empty when malformed.
std::string_view scanEtag(std::string_view s, std::string_view& rest)
{
  s = common::trimOws(s);
  std::size_t start = 0;
  if (s.starts_with("W/"))
    start = 2;
  // Two characters are the least a tag can have after the optional W/: its opening and closing
  // quotes. On failure `rest` is left unset, so callers look at the result first.
  if (s.size() - start < 2 || s[start] != '"')
    return {};
  for (std::size_t i = start + 1; i < s.size(); ++i)
  {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"')
    {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // A tag may hold visible ASCII except the quote, and bytes from 0x80 up. A space or control
    // character makes it malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80))
      return {};
  }
  return {};
}

// The dashboard sets no ETag, so a list of tags can only match through "*".
Cond matchesAnyTag(std::string_view list, bool& sawStar)
{
  sawStar = false;
  for (;;)
  {
    list = common::trimOws(list);
    if (list.empty())
      break;
    // Stray commas are skipped, so `"a",, *` still reaches the star. A malformed tag ends the
    // scan, and what follows it is not looked at.
    if (list.front() == ',')
    {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*')
    {
      sawStar = true;
      return Cond::True;
    }
    std::string_view rest;
    if (scanEtag(list, rest).empty())
      break;
    list = rest;
  }
  return Cond::False;
}

// The view points into the request and is valid only while that field is. A missing header and an
// empty one look the same to callers.
std::string_view header(const Request& req, field f)
{
  auto it = req.find(f);
  return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

bool isGetOrHead(const Request& req)
{
  auto m = req.method_string();
  return m == "GET" || m == "HEAD";
}

Cond checkIfModifiedSince(const Request& req, std::time_t mtime)
{
  if (!isGetOrHead(req))
    return Cond::None;
  auto ims = header(req, field::if_modified_since);
  // An mtime of 0 is taken as unknown: no date is compared with it here, and no Last-Modified is
  // sent for it elsewhere.
  if (ims.empty() || mtime == 0)
    return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t)
    return Cond::None;
  // Both sides are whole seconds. A client that echoes our Last-Modified of 1000 for an unchanged
  // file gets 1000 <= 1000, so False, which leads to a 304.
  return mtime <= *t ? Cond::False : Cond::True;
}

struct Preconditions
{
  std::optional<status> done; // 304 or 412
  std::string range;          // the Range header still in force
};

// The order matters: If-Match overrides If-Unmodified-Since, and If-None-Match overrides
// If-Modified-Since, because a date is consulted only when the matching tag header is absent. When
// `done` is set it is the final status and `range` stays empty.
Preconditions checkPreconditions(const Request& req, std::time_t mtime)
{
  Preconditions p;
  Cond ch = Cond::None;
  if (auto im = header(req, field::if_match); !im.empty())
  {
    bool star = false;
    ch = matchesAnyTag(im, star);
  }
  else if (auto ius = header(req, field::if_unmodified_since); !ius.empty() && mtime != 0)
  {
    // A date that does not parse leaves `ch` at None, so the header is ignored and does not fail
    // the request.
    if (auto t = parseHttpDate(ius))
      ch = mtime <= *t ? Cond::True : Cond::False;
  }
  if (ch == Cond::False)
  {
    p.done = status::precondition_failed;
    return p;
  }
  Cond inm = Cond::None;
  if (auto v = header(req, field::if_none_match); !v.empty())
  {
    bool star = false;
    matchesAnyTag(v, star);
    // Without a star the condition holds, as no listed tag can match a file that has none. The
    // True result also keeps If-Modified-Since from being consulted below.
    inm = star ? Cond::False : Cond::True;
  }
  if (inm == Cond::False)
  {
    // For a reading method "*" means that the client already has a copy, hence 304. For other
    // methods it demands that the file not exist, hence 412.
    p.done = isGetOrHead(req) ? status::not_modified : status::precondition_failed;
    return p;
  }
  if (inm == Cond::None && checkIfModifiedSince(req, mtime) == Cond::False)
  {
    p.done = status::not_modified;
    return p;
  }
  p.range = std::string(header(req, field::range));
  if (!p.range.empty() && isGetOrHead(req))
  {
    if (auto ir = header(req, field::if_range); !ir.empty())
    {
      std::string_view rest;
      bool keep = false;
      // If-Range keeps the range only for a date equal to mtime, to the second. An entity tag
      // cannot match here, so it drops the range and the client gets the whole file, which it can
      // use whatever version it held.
      if (scanEtag(ir, rest).empty() && mtime != 0)
      {
        auto t = parseHttpDate(ir);
        keep = t && *t == mtime;
      }
      if (!keep)
        p.range.clear();
    }
  }
  return p;
}

Response conditionalReply(const Request& req, status s, std::time_t mtime)
{
  auto res = makeResponse(req);
  res.result(s);
  if (mtime != 0)
    res.set(field::last_modified, formatHttpDate(mtime));
  return res;
}

// Reads exactly [offset, offset+len) into out; false on any shortfall.
bool readAt(int fd, std::uint64_t offset, std::uint64_t len, std::string& out)
{
  // Appends after what `out` already holds. On failure `out` keeps its enlarged size, so callers
  // must not use its contents.
  std::size_t base = out.size();
  out.resize(base + len);
  std::uint64_t done = 0;
  while (done < len)
  {
    // pread may return fewer bytes than asked, so the loop goes on from `done`. It leaves the
    // descriptor's own position alone.
    auto n = ::pread(fd, out.data() + base + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means that the file ended early, for example because it shrank after its size was
    // taken.
    if (n <= 0)
      return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

constexpr std::size_t maxRanges = 100;

// Overlapping and adjacent ranges become one, in the order of the file, so
// no byte is sent twice and no part is framed for a neighbour's sake.
void coalesce(std::vector<ByteRange>& ranges)
{
  if (ranges.size() < 2)
    return;
  // Sorting by start lets one pass do the merging: a range can then only touch or overlap the last
  // one kept.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i)
  {
    ByteRange& last = ranges[kept];
    const ByteRange& r = ranges[i];
    if (r.start <= last.start + last.length)
      last.length = std::max(last.length, r.start + r.length - last.start);
    else
      ranges[++kept] = r;
  }
  ranges.resize(kept + 1);
}

// The header's end position is inclusive: start 0 and length 500 of 1000 gives "bytes 0-499/1000".
// The length must be at least 1, which parseRange ensures for the ranges it returns.
std::string contentRange(const ByteRange& r, std::uint64_t size)
{
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Thirty rounds of two hex digits give 60 characters, within the 70 that MIME allows for a
// boundary.
std::string newBoundary()
{
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i)
  {
    auto v = rd();
    b += hex[(v >> 4) & 15];
    b += hex[v & 15];
  }
  return b;
}

// Takes ownership of the descriptor: early returns close it through Fd, and the successful path
// passes it on to the FileContent. `name` is used only to find the type by extension.
Response serveContent(const Request& req, Fd fd, const struct stat& st, std::string_view name)
{
  const std::time_t mtime = st.st_mtim.tv_sec;
  auto pre = checkPreconditions(req, mtime);
  if (pre.done)
    return conditionalReply(req, *pre.done, mtime);

  auto res = makeResponse(req);
  if (mtime != 0)
    res.set(field::last_modified, formatHttpDate(mtime));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string ctype(typeByExtension(extension(name)));
  if (ctype.empty())
  {
    // With no known extension, the type is judged from at most sniffLen leading bytes. An empty
    // file reads zero bytes, which readAt counts as success.
    std::string head;
    auto n = std::min<std::uint64_t>(size, sniffLen);
    if (!readAt(fd.get(), 0, n, head))
      return errorReply(req, status::internal_server_error, "500 Internal Server Error");
    ctype = detectContentType(head);
  }
  res.set(field::content_type, ctype);

  auto parsed = parseRange(pre.range, size);
  if (parsed.kind == RangeParse::Kind::Invalid)
  {
    common::plainError(res, status::range_not_satisfiable, "invalid range");
    return res;
  }
  if (parsed.kind == RangeParse::Kind::NoOverlap)
  {
    // Some clients send a Range with every request; an empty file just answers 200.
    if (size != 0)
    {
      res.set(field::content_range, "bytes */" + std::to_string(size));
      common::plainError(res, status::range_not_satisfiable, "invalid range: failed to overlap");
      return res;
    }
  }
  auto& ranges = parsed.ranges;
  std::uint64_t total = 0;
  // Overlaps count in full, because this runs before coalesce. "bytes=0-9,0-9" on a file of 15
  // bytes asks for 20, so the whole file is sent.
  for (const auto& r : ranges)
    total += r.length;
  if (total > size)
    ranges.clear(); // asking for more than the file: cheaper to send it once
  coalesce(ranges);
  // Past this many parts the framing outweighs the bytes: the file is sent
  // once instead, as common servers do.
  if (ranges.size() > maxRanges)
    ranges.clear();

  // The reply names the bytes to send; they are read from the file only as
  // the client takes them.
  std::vector<common::FileContent::Part> parts;
  std::string trailer;
  if (ranges.size() == 1)
  {
    res.result(status::partial_content);
    res.set(field::content_range, contentRange(ranges[0], size));
    // A single range is sent bare: its position stands in the Content-Range header and the file's
    // own type remains. Only several ranges need the multipart form.
    parts.push_back({{}, ranges[0].start, ranges[0].length});
  }
  else if (ranges.size() > 1)
  {
    res.result(status::partial_content);
    auto boundary = newBoundary();
    // Replaces the type set above; the file's own type moves into the header of each part.
    res.set(field::content_type, "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i)
    {
      // The line break before a later delimiter ends the preceding part's bytes. The first
      // delimiter has none, as nothing comes before it.
      std::string text = i == 0 ? "--" : "\r\n--";
      text += boundary;
      text += "\r\nContent-Range: " + contentRange(ranges[i], size);
      text += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      parts.push_back({std::move(text), ranges[i].start, ranges[i].length});
    }
    trailer = "\r\n--" + boundary + "--\r\n";
  }
  else
  {
    res.result(status::ok);
    parts.push_back({{}, 0, size});
  }
  // Built for HEAD too, so that Content-Length matches what GET would announce. In that case the
  // content is not attached and goes when this function returns.
  auto content =
      std::make_shared<const common::FileContent>(fd.release(), std::move(parts), std::move(trailer));
  res.set(field::accept_ranges, "bytes");
  res.content_length(content->size());
  if (req.method_string() != "HEAD")
    res.body().file = std::move(content);
  return res;
}

// Borrows `fd`, which the caller still owns and closes. If-Modified-Since is the only conditional
// header consulted for a listing.
Response dirList(const Request& req, int fd, std::time_t mtime)
{
  if (checkIfModifiedSince(req, mtime) == Cond::False)
    return conditionalReply(req, status::not_modified, mtime);

  struct Entry
  {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  // closedir closes the descriptor that its stream was opened on. The stream gets a duplicate, so
  // that `fd` stays open for fstatat and for its owner.
  int dupFd = ::dup(fd);
  DIR* d = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  int err = 0;
  if (d == nullptr)
  {
    // Saved before close, which may overwrite errno.
    err = errno;
    if (dupFd >= 0)
      ::close(dupFd);
  }
  else
  {
    for (;;)
    {
      // readdir returns null both at the end and on failure. Only errno tells them apart, so it
      // must be zero before each call.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr)
      {
        err = errno;
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems do not report a type, so it is looked up. Links are not followed, in
      // line with d_type: a link to a directory is listed without a slash, and opening it leads to
      // the redirect in serveStatic.
      if (e->d_type == DT_UNKNOWN)
      {
        struct stat st
        {};
        isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(n), isDir});
    }
    ::closedir(d);
  }
  if (err != 0)
  {
    common::logf("http: error reading directory: {}", std::strerror(err));
    return errorReply(req, status::internal_server_error, "Error reading directory");
  }
  // Sorted by bare name, before the slashes are added. Directory "a" thus comes before "a.txt"; as
  // "a/" it would come after, since '.' sorts before '/'.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  auto res = makeResponse(req);
  if (mtime != 0)
    res.set(field::last_modified, formatHttpDate(mtime));
  res.set(field::content_type, "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& e : entries)
  {
    if (e.dir)
      e.name += '/';
    body += "<a href=\"" + htmlEscape(relativeRef(e.name)) + "\">" + htmlEscape(e.name) + "</a>\n";
  }
  body += "</pre>\n";
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response serveStatic(const std::string& root, const Request& req)
{
  auto target = parseTarget(req.target());
  if (!target)
    return errorReply(req, status::bad_request, "400 Bad Request");
  std::string upath = target->path;
  if (upath.empty() || upath.front() != '/')
    upath.insert(upath.begin(), '/');

  // The index has one address, that of its directory: "/docs/index.html?x=1" is sent to "./?x=1",
  // which the client resolves to "/docs/?x=1".
  if (upath.ends_with("/index.html"))
    return localRedirect(req, "./", target->rawQuery);

  auto full = mapToFile(root, upath);
  if (!full)
    return errorReply(req, status::internal_server_error, "500 Internal Server Error");

  // O_NONBLOCK: a FIFO left in the directory must not hang the connection.
  Fd fd(::open(full->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return errnoReply(req, mapOpenError(errno, *full));
  struct stat st
  {};
  if (::fstat(fd.get(), &st) != 0)
    return errnoReply(req, errno);

  std::string servedName = baseName(*full);
  if (S_ISDIR(st.st_mode))
  {
    // Without the final slash, relative links in the page would resolve against the parent.
    // "/docs" is therefore redirected to "docs/", which the client resolves to "/docs/".
    if (upath.back() != '/')
      return localRedirect(req, relativeRef(baseName(upath)) + "/", target->rawQuery);
    // Opened relative to the directory's descriptor, so the index comes from the very directory
    // examined above. If it cannot be opened, `st` still describes the directory and a listing
    // follows.
    Fd index(::openat(fd.get(), "index.html", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat ist
    {};
    if (index.get() >= 0 && ::fstat(index.get(), &ist) == 0)
    {
      fd = std::move(index);
      st = ist;
      servedName = "index.html";
    }
  }
  else if (upath.back() == '/')
  {
    auto base = baseName(upath);
    if (base == "/" || base == ".")
      return errorReply(req, status::internal_server_error, "http: attempting to traverse a non-directory");
    // The reverse case, a file asked for with a final slash: "/a/b.txt/" goes to "../b.txt", which
    // resolves to "/a/b.txt".
    return localRedirect(req, "../" + escapePath(base), target->rawQuery);
  }

  if (S_ISDIR(st.st_mode))
    return dirList(req, fd.get(), st.st_mtim.tv_sec);
  // FIFOs, sockets and devices have no fixed size to announce or ranges to cut, so only regular
  // files go further.
  if (!S_ISREG(st.st_mode))
    return errorReply(req, status::internal_server_error, "500 Internal Server Error");
  return serveContent(req, std::move(fd), st, servedName);
}

// Not a lambda: a coroutine lambda's captures die with the lambda object.
asio::awaitable<Response> serveStaticAsync(std::string root, const Request& req)
{
  co_return serveStatic(root, req);
}

// Byte positions: digits, a '+' tolerated, at most int64's range (the
// largest offset a file can have).
bool parseUint(std::string_view s, std::uint64_t& out)
{
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  const auto v = common::parseUint64(s);
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  out = *v;
  return true;
}

} // namespace

// Worked against a size of 1000: "0-499" gives start 0, length 500; "900-2000" is cut to start
// 900, length 100; "-200" gives start 800, length 200. Ranges come back in the order of the
// header, neither sorted nor merged.
RangeParse parseRange(std::string_view s, std::uint64_t size)
{
  RangeParse out;
  if (s.empty())
    return out;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix))
  {
    out.kind = RangeParse::Kind::Invalid;
    return out;
  }
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  // Drops the ranges gathered so far, so an Invalid result carries none: one bad element spoils
  // the whole header.
  auto invalid = [&] {
    out.kind = RangeParse::Kind::Invalid;
    out.ranges.clear();
    return out;
  };
  while (true)
  {
    auto comma = s.find(',');
    auto ra = common::trimOws(s.substr(0, comma));
    if (!ra.empty())
    {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos)
        return invalid();
      auto start = common::trimOws(ra.substr(0, dash));
      auto end = common::trimOws(ra.substr(dash + 1));
      ByteRange r;
      std::uint64_t v = 0;
      bool pastEnd = false;
      if (start.empty())
      {
        // "-n": the last n bytes.
        if (end.empty() || end.front() == '-' || !parseUint(end, v))
          return invalid();
        // A suffix longer than the content means all of it, and the clamp keeps the subtraction
        // from wrapping below zero.
        v = std::min(v, size);
        r.start = size - v;
        r.length = v;
        pastEnd = v == 0; // nothing to send: unsatisfiable, not a zero-length part
      }
      else
      {
        if (!parseUint(start, v))
          return invalid();
        pastEnd = v >= size;
        if (!pastEnd)
        {
          r.start = v;
          if (end.empty())
          {
            r.length = size - r.start;
          }
          else
          {
            std::uint64_t e = 0;
            if (!parseUint(end, e) || r.start > e)
              return invalid();
            // `size - 1` cannot wrap: a start below `size` has been found, so `size` is at least
            // 1.
            e = std::min(e, size - 1);
            r.length = e - r.start + 1;
          }
        }
      }
      if (pastEnd)
        noOverlap = true;
      else
        out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos)
      break;
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough for Ok: "0-9,5000-" on 1000 bytes yields just the first. A list of
  // nothing but commas also stays Ok, with no ranges.
  if (noOverlap && out.ranges.empty())
    out.kind = RangeParse::Kind::NoOverlap;
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text)
{
  static constexpr const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT", // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT", // RFC 850
      "%a %b %e %H:%M:%S %Y",      // asctime
  };
  std::string s(text);
  for (const char* f : formats)
  {
    // Cleared for each format, since a failed strptime can leave some fields filled in.
    struct tm tm
    {};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // The whole text must be used up, so trailing characters are refused. timegm reads the fields
    // as UTC, whereas mktime would apply the local time zone.
    if (end != nullptr && *end == '\0')
      return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string formatHttpDate(std::time_t t)
{
  // The hub never changes the C locale, so %a and %b are the English names
  // HTTP dates require.
  return common::formatUtc(std::chrono::system_clock::from_time_t(t), "%a, %d %b %Y %H:%M:%S GMT");
}

// The lambda is no coroutine itself: it passes `dir` on by value, so a call under way does not
// depend on the handler staying alive.
Handler staticDashboard(std::string dir)
{
  return [dir = std::move(dir)](const Request& req) { return serveStaticAsync(dir, req); };
}

} // namespace hub::http
