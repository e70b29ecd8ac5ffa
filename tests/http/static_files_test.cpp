/*
 * Serves a small directory tree through the static file handler and compares status, headers and
 * body with literal expectations. The fixture builds the tree before each test and removes it
 * afterwards; serve() mounts the handler as the router's fallback beside a health route, and
 * fetch() sends each request on a new connection. Expected bodies, listings and ranges depend on
 * the exact names and bytes that SetUp() writes, so a change there has to be carried into the case
 * tables. Two tests leave this pattern: one also runs the handler without a server, the other may
 * run the server in a forked child.
 */
#include "http/static_files.hpp"

#include "http/health.hpp"
#include "test_server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <csignal>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hub::http;
using namespace hub::http::testing;
namespace fs = std::filesystem;

namespace {

// Parent directories come first because ofstream does not create them. The stream is a temporary,
// so the data is flushed and the file closed before the call returns.
void writeFile(const fs::path& p, std::string_view data)
{
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Twenty different characters, so a body reveals which offsets were sent: bytes 10 to 12 are
// "abc".
const std::string digitText = "0123456789abcdefghij";

class Dashboard : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id and test name keep concurrently running tests out of each other's trees.
    root_ = fs::temp_directory_path() / ("hub-http-web-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    web_ = root_ / "web";
    writeFile(web_ / "index.html", "<html>home</html>");
    writeFile(web_ / "digits.txt", digitText);
    writeFile(web_ / "app.js", "let x;");
    // The upper-case extension checks that the type lookup ignores case.
    writeFile(web_ / "style.CSS", "p{}");
    // This file and the next three have no extension, so their type has to come from their
    // content.
    writeFile(web_ / "notes", "plain words\n");
    writeFile(web_ / "page", "\n<!DOCTYPE html><p>");
    writeFile(web_ / "pic", "\x89PNG\r\n\x1a\n0000");
    // The explicit length is needed because the data starts with a NUL; as a plain literal it
    // would end there and the file would be empty.
    writeFile(web_ / "blob", std::string("\x00\x01\x02", 3));
    writeFile(web_ / "docs" / "b.txt", "b");
    // Space, ampersand and angle brackets need different treatment in a link target and in visible
    // text.
    writeFile(web_ / "docs" / "a b&<c>.txt", "x");
    writeFile(web_ / "docs" / "x:y", "x");
    fs::create_directories(web_ / "docs" / "sub");
    writeFile(web_ / "sub" / "index.html", "sub home");
    // Lies beside web_, not in it, so no request may return it.
    writeFile(root_ / "secret.txt", "secret");
  }
  void TearDown() override
  {
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::remove_all(root_);
  }

  // The result is constructed directly in the caller's variable. TestServer cannot be moved, since
  // it holds an io_context and its threads capture its address.
  TestServer serve(const fs::path& dir)
  {
    Router r;
    r.handle("/healthz", healthHandler());
    r.fallback(staticDashboard(dir.string()));
    return TestServer(std::move(r));
  }

  std::string lastModified(const fs::path& p)
  {
    struct stat st
    {};
    ::stat(p.c_str(), &st);
    // HTTP dates carry whole seconds, so the nanoseconds of the file time are dropped.
    return formatHttpDate(st.st_mtim.tv_sec);
  }

  fs::path root_;
  fs::path web_;
};

} // namespace

TEST_F(Dashboard, RedirectsIndexesAndMissingPaths)
{
  auto srv = serve(web_);
  struct Case
  {
    std::string target;
    unsigned status;
    std::string location;
    std::string body;
  };
  // Locations are relative to the request path: "docs/" sent for /docs leads to /docs/, and
  // "../digits.txt" sent for /digits.txt/ leads to /digits.txt. An unknown path such as /devices
  // gets a 404, not the home page. The health route matches without a trailing slash only, so
  // /healthz/ reaches the file handler, which has no such file. %00 decodes to a NUL, which no
  // file name can contain.
  const Case cases[] = {
      {"/", 200, "", "<html>home</html>"},
      {"/index.html", 301, "./", ""},
      {"/index.html?a=1", 301, "./?a=1", ""},
      {"/sub/index.html", 301, "./", ""},
      {"/docs", 301, "docs/", ""},
      {"/docs?q=2", 301, "docs/?q=2", ""},
      {"/sub/", 200, "", "sub home"},
      {"/digits.txt/", 301, "../digits.txt", ""},
      {"/devices", 404, "", "404 page not found\n"},
      {"/healthz/", 404, "", "404 page not found\n"},
      {"/healthz", 200, "", "ok"},
      {"/digits.txt/x", 404, "", "404 page not found\n"},
      {"/a%00b", 500, "", "500 Internal Server Error\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.target);
    auto res = fetch(srv.port(), "GET", c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // Indexing by a missing field gives an empty string, so an empty expectation also covers
    // responses without a Location.
    EXPECT_EQ(res[bh::field::location], c.location);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(Dashboard, ListsDirectoriesSortedAndEscaped)
{
  auto srv = serve(web_);
  auto res = fetch(srv.port(), "GET", "/docs/");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bh::field::content_type], "text/html; charset=utf-8");
  // A listing is dated by the directory itself, whose time changes when entries are added or
  // removed, not when a file in it is edited.
  EXPECT_EQ(res[bh::field::last_modified], lastModified(web_ / "docs"));
  // Link targets are percent-encoded and then HTML-escaped, so "<" becomes %3C while "&" becomes
  // &amp;; the visible text is only HTML-escaped. The "./" before x:y stops a browser from reading
  // "x:" as a URL scheme.
  EXPECT_EQ(res.body(), "<!doctype html>\n"
                        "<meta name=\"viewport\" content=\"width=device-width\">\n"
                        "<pre>\n"
                        "<a href=\"a%20b&amp;%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
                        "<a href=\"b.txt\">b.txt</a>\n"
                        "<a href=\"sub/\">sub/</a>\n"
                        "<a href=\"./x:y\">x:y</a>\n"
                        "</pre>\n");
}

TEST_F(Dashboard, ContentTypeByExtensionThenByContent)
{
  auto srv = serve(web_);
  const std::pair<std::string, std::string> cases[] = {
      {"/digits.txt", "text/plain; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.CSS", "text/css; charset=utf-8"},    {"/notes", "text/plain; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},        {"/pic", "image/png"},
      {"/blob", "application/octet-stream"},
  };
  for (const auto& [target, type] : cases)
  {
    SCOPED_TRACE(target);
    // POST is answered like GET, and HEAD must give the same headers without the body.
    for (std::string method : {"GET", "HEAD", "POST"})
    {
      auto res = fetch(srv.port(), method, target);
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res[bh::field::content_type], type);
      EXPECT_EQ(res[bh::field::accept_ranges], "bytes");
      // substr(1) drops the leading slash; appending an absolute path with operator/ would discard
      // web_.
      EXPECT_EQ(res[bh::field::last_modified], lastModified(web_ / target.substr(1)));
      auto size = fs::file_size(web_ / target.substr(1));
      EXPECT_EQ(res[bh::field::content_length], std::to_string(size));
      EXPECT_EQ(res.body().size(), method == "HEAD" ? 0 : size);
    }
  }
}

// "0-0,2-2,4-4,...": `n` single bytes, none touching another.
std::string apartRanges(int n)
{
  std::string out = "bytes=";
  // Using even offsets leaves a one-byte gap between neighbours, so they cannot be merged as
  // adjacent. For n = 3 the result is bytes=0-0,2-2,4-4.
  for (int i = 0; i < n; ++i)
    out += (i == 0 ? "" : ",") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return out;
}

TEST_F(Dashboard, ByteRanges)
{
  auto srv = serve(web_);
  struct Case
  {
    std::string range;
    unsigned status;
    std::string contentRange;
    std::string body;
  };
  // The file has 20 bytes. "-3" means the last three, 17 to 19, and an end of 99 is cut to 19.
  // "0-9,5-19" asks for 10 + 15 = 25 bytes, more than the file holds. A start of 20 is well formed
  // but past the end, so that 416 states the size, while malformed ranges get no Content-Range.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes=18-99", 206, "bytes 18-19/20", "ij"},
      {"bytes=0-9,5-19", 200, "", digitText},             // more than the file: sent whole
      {"bytes=2-3,0-1", 206, "bytes 0-3/20", "0123"},     // adjacent: one part
      {"bytes=4-6,3-5,5-5", 206, "bytes 3-6/20", "3456"}, // overlapping: one part

      {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=4-2", 416, "", "invalid range\n"},
      {"lines=1-2", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.range);
    auto res = fetch(srv.port(), "GET", "/digits.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[bh::field::content_range], c.contentRange);
    EXPECT_EQ(res.body(), c.body);
  }

  auto multi = fetch(srv.port(), "GET", "/digits.txt", "Range: bytes=0-1,10-12\r\n");
  EXPECT_EQ(multi.result_int(), 206u);
  std::smatch m;
  // Has to be a named string, because the match results point into it.
  std::string type(multi[bh::field::content_type]);
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")));
  std::string b = m[1];
  // The boundary is taken from the header, since the body must repeat the same one. The line break
  // before each later delimiter belongs to the delimiter, not to the part's data.
  EXPECT_EQ(multi.body(),
            "--" + b +
                "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                "\r\n--" +
                b +
                "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc"
                "\r\n--" +
                b + "--\r\n");
  EXPECT_EQ(multi[bh::field::content_length], std::to_string(multi.body().size()));

  // At most 100 parts; past that the file is sent once.
  writeFile(web_ / "wide.bin", std::string(1000, 'w'));
  auto hundred = fetch(srv.port(), "GET", "/wide.bin", "Range: " + apartRanges(100) + "\r\n");
  EXPECT_EQ(hundred.result_int(), 206u);
  EXPECT_NE(std::string(hundred[bh::field::content_type]).find("multipart/byteranges"), std::string::npos);
  // These ranges ask for only 101 of 1000 bytes, so the full response comes from the number of
  // ranges, not from their total size.
  auto tooMany = fetch(srv.port(), "GET", "/wide.bin", "Range: " + apartRanges(101) + "\r\n");
  EXPECT_EQ(tooMany.result_int(), 200u);
  EXPECT_EQ(tooMany.body().size(), 1000u);

  auto empty = fetch(srv.port(), "GET", "/empty-missing", "Range: bytes=0-1\r\n");
  EXPECT_EQ(empty.result_int(), 404u);
}

TEST_F(Dashboard, ConditionalRequests)
{
  auto srv = serve(web_);
  const std::string lm = lastModified(web_ / "digits.txt");
  const std::string before = "Sat, 01 Jan 2000 00:00:00 GMT";
  struct Case
  {
    std::string method;
    std::string headers;
    unsigned status;
    std::string body;
  };
  // If-Modified-Since counts for GET and HEAD only, and an unreadable date is ignored. Entity tag
  // conditions take precedence over dates: a non-matching If-None-Match leads to 200 although the
  // date alone would give 304, and "If-Match: *" overrides a failing If-Unmodified-Since. A
  // matching If-None-Match is 304 for GET but 412 for PUT. When If-Range does not match, the range
  // is dropped and the whole file sent.
  const Case cases[] = {
      {"GET", "If-Modified-Since: " + lm + "\r\n", 304, ""},
      {"HEAD", "If-Modified-Since: " + lm + "\r\n", 304, ""},
      {"GET", "If-Modified-Since: " + before + "\r\n", 200, digitText},
      {"POST", "If-Modified-Since: " + lm + "\r\n", 200, digitText},
      {"GET", "If-Modified-Since: garbage\r\n", 200, digitText},
      {"GET", "If-Unmodified-Since: " + before + "\r\n", 412, ""},
      {"GET", "If-Unmodified-Since: " + lm + "\r\n", 200, digitText},
      {"GET", "If-None-Match: *\r\n", 304, ""},
      {"PUT", "If-None-Match: *\r\n", 412, ""},
      {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + lm + "\r\n", 200, digitText},
      {"GET", "If-Match: \"x\"\r\n", 412, ""},
      {"GET", "If-Match: *\r\nIf-Unmodified-Since: " + before + "\r\n", 200, digitText},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + lm + "\r\n", 206, "01"},
      {"GET", "Range: bytes=0-1\r\nIf-Range: " + before + "\r\n", 200, digitText},
      {"GET", "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n", 200, digitText},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.method + " " + c.headers);
    auto res = fetch(srv.port(), c.method, "/digits.txt", c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.method == "HEAD" ? "" : c.body);
    EXPECT_EQ(res[bh::field::last_modified], lm);
    if (c.status == 304)
    {
      EXPECT_EQ(res.find(bh::field::content_type), res.end());
    }
  }
  auto dir = fetch(srv.port(), "GET", "/docs/", "If-Modified-Since: " + lastModified(web_ / "docs") + "\r\n");
  EXPECT_EQ(dir.result_int(), 304u);
}

TEST_F(Dashboard, NeverLeavesTheDirectory)
{
  // The server redirects dot segments away before routing; the handler must
  // hold on its own too, so call it directly with one.
  auto handler = staticDashboard(web_.string());
  asio::io_context ioc;
  Request req{bh::verb::get, "/../secret.txt", 11};
  std::optional<Response> res;
  asio::co_spawn(ioc, handler(req), [&](std::exception_ptr, Response r) { res = std::move(r); });
  // Returns once the coroutine has finished and no work is left, so res is filled before it is
  // examined.
  ioc.run();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404u);

  auto srv = serve(web_);
  // %2e%2e is an encoded "..", so the redirect shows that the server decodes before it resolves
  // dot segments.
  auto viaServer = fetch(srv.port(), "GET", "/%2e%2e/secret.txt");
  EXPECT_EQ(viaServer.result_int(), 301u);
  EXPECT_EQ(viaServer[bh::field::location], "/secret.txt");
}

TEST_F(Dashboard, UnreadableMissingAndFileRoots)
{
  {
    // A missing root does not keep the server from starting. The index.html redirect is still
    // given, so it does not depend on the file existing.
    auto srv = serve(root_ / "nothing-here");
    EXPECT_EQ(fetch(srv.port(), "GET", "/").result_int(), 404u);
    EXPECT_EQ(fetch(srv.port(), "GET", "/index.html").result_int(), 301u);
  }
  {
    auto srv = serve(web_ / "digits.txt");
    auto res = fetch(srv.port(), "GET", "/");
    EXPECT_EQ(res.result_int(), 500u);
    EXPECT_EQ(res.body(), "http: attempting to traverse a non-directory\n");
    EXPECT_EQ(fetch(srv.port(), "GET", "/x").result_int(), 404u);
    EXPECT_EQ(fetch(srv.port(), "GET", "/x/").result_int(), 404u);
  }
  fs::permissions(web_ / "digits.txt", fs::perms::none);
  // Execute without read lets the owner enter the directory but not list it.
  fs::permissions(web_ / "docs", fs::perms::owner_exec);
  // Root reads files whatever their mode (and CI runs as root), so the
  // server runs in a child that has given up root for "nobody".
  auto check = [](unsigned short port) {
    auto res = fetch(port, "GET", "/digits.txt");
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res.body(), "403 Forbidden\n");
    EXPECT_EQ(fetch(port, "GET", "/docs/").result_int(), 403u);
    // A readable file must still work, which shows that the 403s come from the file modes and not
    // from an unreachable tree.
    EXPECT_EQ(fetch(port, "GET", "/app.js").result_int(), 200u);
  };
  if (::geteuid() != 0)
  {
    auto srv = serve(web_);
    check(srv.port());
    return;
  }
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  // The servers above are already destroyed and their threads joined, so none of their threads is
  // running at the fork.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    ::alarm(30); // never outlives a stuck parent
    // Zero tells the parent that the change of user failed.
    unsigned short port = 0;
    // Groups go first and the user last, because a process that is no longer root may not change
    // its groups.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0)
    {
      auto srv = serve(web_);
      port = srv.port();
      (void)!::write(ports[1], &port, sizeof port);
      ::pause();
    }
    (void)!::write(ports[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(ports[1]);
  unsigned short port = 0;
  // With the parent's write end closed, a child that dies early causes a short read here instead
  // of an endless wait.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  ASSERT_NE(port, 0) << "could not give up root";
  check(port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
