/*
 * Checks the HTTP helper functions as pure input-to-output calls, without a server or a file.
 * Request targets are split and decoded, paths cleaned, escaped and mapped to files, and Range
 * headers, HTTP dates and content types parsed or detected. Larger sets of inputs sit in tables of
 * input and expected result, and the loop prints or traces the input so that a failing row can be
 * found. The tests share no state and can run in any order.
 */
#include "http/path.hpp"

#include "http/sniff.hpp"
#include "http/static_files.hpp"

#include <gtest/gtest.h>

using namespace hub::http;
using namespace std::string_literals;

TEST(Path, CleanRequestPath)
{
  // A trailing slash survives cleaning, but a trailing dot segment does not leave one behind:
  // "/a/b/../" gives "/a/" while "/a/b/.." gives "/a". Climbing above the root stops at the root,
  // and names such as "..." or "..b" are ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"healthz", "/healthz"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.../x", "/.../x"},
      {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanRequestPath(in), want) << in;
  // Without a leading slash there is no root to stop at, so one ".." remains: "a/.." cancels out
  // and the second ".." is kept.
  EXPECT_EQ(cleanSlashPath("a/../../b"), "../b");
  EXPECT_EQ(cleanSlashPath(""), ".");
}

TEST(Path, ParseTarget)
{
  auto t = parseTarget("/a%20b/c?x=%20&y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b/c");
  EXPECT_EQ(t->rawQuery, "x=%20&y");
  t = parseTarget("https://host:8/p?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/p");
  EXPECT_EQ(t->rawQuery, "q");
  t = parseTarget("http://host");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "");
  // The expected string is a slash followed by one NUL byte. Parsing lets the decoded NUL through;
  // mapToFile is where such a path is refused.
  EXPECT_EQ(parseTarget("/%00")->path, "\0"s.insert(0, "/"));
  for (const char* bad : {"", "%", "/%", "/%4", "/%g0", "x", "://x/", "a b://x/"})
    EXPECT_FALSE(parseTarget(bad)) << bad;
}

TEST(Path, EscapingAndMapping)
{
  EXPECT_EQ(escapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  // A colon in the first segment would make the reference read as a scheme, hence the "./". After
  // a slash, as in "x/a:b", it is harmless.
  EXPECT_EQ(relativeRef("a:b/"), "./a:b/");
  EXPECT_EQ(relativeRef("x/a:b"), "x/a:b");
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");

  EXPECT_EQ(mapToFile("web", "/"), "web");
  EXPECT_EQ(mapToFile("web", "/a/b"), "web/a/b");
  // The request path is cleaned against its own root before it is joined, so ".." cannot climb out
  // of "web". A ".." in the configured root itself is kept, as "../web" shows.
  EXPECT_EQ(mapToFile("web/", "/../../etc/passwd"), "web/etc/passwd");
  EXPECT_EQ(mapToFile("", "/x"), "x");
  EXPECT_EQ(mapToFile("/", "/x/.."), "/");
  EXPECT_EQ(mapToFile("../web", "/.."), "../web");
  EXPECT_FALSE(mapToFile("web", "/a\0b"s));
}

TEST(Range, Parse)
{
  using K = RangeParse::Kind;
  struct Case
  {
    std::string header;
    K kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // start, length
  };
  // Results are for a resource of 20 bytes: "5-" runs from 5 for 20 - 5 = 15 bytes, and "-30" is
  // cut to the whole 20. Ranges outside the resource are dropped while another one overlaps, but
  // one malformed item makes the whole header Invalid.
  const Case cases[] = {
      {"", K::Ok, {}},
      {"bytes=0-4", K::Ok, {{0, 5}}},
      {"bytes=5-", K::Ok, {{5, 15}}},
      {"bytes=-3", K::Ok, {{17, 3}}},
      {"bytes=-30", K::Ok, {{0, 20}}},
      {"bytes=10-100", K::Ok, {{10, 10}}},
      {"bytes= 0-1 , ,3-3", K::Ok, {{0, 2}, {3, 1}}},
      {"bytes=0-1,30-40", K::Ok, {{0, 2}}},
      {"bytes=20-", K::NoOverlap, {}},
      {"bytes=-0", K::NoOverlap, {}},
      {"bytes=5-4", K::Invalid, {}},
      {"bytes=a-", K::Invalid, {}},
      {"bytes=--1", K::Invalid, {}},
      {"bytes=1", K::Invalid, {}},
      {"items=0-1", K::Invalid, {}},
      {"bytes=0-1,x", K::Invalid, {}},
      {"bytes=99999999999999999999-", K::Invalid, {}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.header);
    auto got = parseRange(c.header, 20);
    EXPECT_EQ(got.kind, c.kind);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& r : got.ranges)
      ranges.emplace_back(r.start, r.length);
    EXPECT_EQ(ranges, c.ranges);
  }
  EXPECT_EQ(parseRange("bytes=-5", 0).kind, K::NoOverlap);
}

TEST(HttpDate, ParseAndFormat)
{
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHttpDate(s), std::optional<std::time_t>(784111777)) << s;
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_FALSE(parseHttpDate(s)) << s;
}

TEST(Sniff, ContentTypes)
{
  // The s suffix keeps bytes after an embedded NUL in the string. The MP4 literal is split because
  // "\x18f" would be read as one longer hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {""s, "text/plain; charset=utf-8"},
      {"hello\n"s, "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>"s, "text/html; charset=utf-8"},
      {"<HtMl>"s, "text/html; charset=utf-8"},
      {"<html"s, "text/plain; charset=utf-8"}, // no tag end yet
      {"<br/>"s, "text/plain; charset=utf-8"},
      {"\n<?xml version"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a..."s, "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"wOF2"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"ab\x01"s, "application/octet-stream"},
      {"caf\xC3\xA9 \x1B[0m"s, "text/plain; charset=utf-8"}, // ESC is allowed
  };
  for (const auto& [data, want] : cases)
  {
    EXPECT_EQ(detectContentType(data), want) << testing::PrintToString(data);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(detectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension(".avif"), "image/avif");
  EXPECT_EQ(typeByExtension(".txt"), "");
}
