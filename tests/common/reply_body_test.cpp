/*
 * Checks that FileContent presents texts, file ranges and a trailer as one run of bytes readable
 * from any position. Each test writes a TempFile, passes a descriptor from fd() to a FileContent
 * and compares what read() returns, mostly through readAll. The last test shortens the file after
 * construction to reach the error path.
 */
#include "common/reply_body.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using hub::common::FileContent;

namespace {

// A file holding `data`, deleted when the test ends; `fd()` opens it afresh.
class TempFile
{
public:
  explicit TempFile(const std::string& data)
  {
    char name[] = "/tmp/hub-reply-body-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // Each call opens a new descriptor, which TempFile does not close. Descriptors already open stay
  // readable after the destructor unlinks the name.
  int fd() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Everything from `pos` on, in reads of `step` bytes.
std::string readAll(const FileContent& c, std::uint64_t pos, std::size_t step)
{
  std::string out;
  std::string buf(step, '\0');
  for (;;)
  {
    auto n = c.read(pos, buf.data(), step);
    EXPECT_GE(n, 0);
    // Zero is the end. A negative result also stops the loop, so a failing read is reported once
    // and not repeated forever.
    if (n <= 0)
      return out;
    // A read may return less than asked only when it reaches the end of the content.
    EXPECT_TRUE(static_cast<std::size_t>(n) == step || pos + static_cast<std::uint64_t>(n) == c.size());
    out.append(buf.data(), static_cast<std::size_t>(n));
    pos += static_cast<std::uint64_t>(n);
  }
}

} // namespace

TEST(FileContent, ReadsPartsAndTrailerAtAnyPositionInAnyStep)
{
  const std::string digits = "0123456789abcdefghij";
  TempFile file(digits);
  struct Case
  {
    const char* name;
    std::vector<FileContent::Part> parts;
    std::string trailer;
    std::string expected;
  };
  // A part is a text, an offset and a length. In "texts and ranges", "<a>" is followed by bytes 0
  // and 1, "01", then "<b>" by three bytes from offset 10, "abc", then the trailer.
  const Case cases[] = {
      {"whole", {{"", 0, 20}}, "", digits},
      {"one range", {{"", 5, 3}}, "", "567"},
      {"empty", {{"", 0, 0}}, "", ""},
      {"texts and ranges", {{"<a>", 0, 2}, {"<b>", 10, 3}}, "<end>", "<a>01<b>abc<end>"},
      {"text only around an empty range", {{"head", 7, 0}}, "tail", "headtail"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    FileContent content(file.fd(), c.parts, c.trailer);
    ASSERT_EQ(content.size(), c.expected.size());
    // Starting positions include the size itself, where nothing must be left to read.
    for (std::size_t step : {1u, 2u, 5u, 64u})
      for (std::uint64_t from = 0; from <= c.expected.size(); ++from)
        EXPECT_EQ(readAll(content, from, step), c.expected.substr(from))
            << "step " << step << " from " << from;
  }
}

TEST(FileContent, ManySmallRangesReadInBigSteps)
{
  std::string data;
  for (int i = 0; i < 4096; ++i)
    data += static_cast<char>('a' + i % 26);
  TempFile file(data);
  std::vector<FileContent::Part> parts;
  std::string expected;
  for (std::uint64_t i = 0; i < 20000; ++i)
  {
    // Offsets stay below 4000, so three bytes always fit in the 4096-byte file; i = 600 gives 4200
    // % 4000 = 200.
    auto off = (i * 7) % 4000;
    std::string text = "--" + std::to_string(i) + "\r\n";
    expected += text + data.substr(off, 3);
    parts.push_back({std::move(text), off, 3});
  }
  FileContent content(file.fd(), std::move(parts), "--end");
  expected += "--end";
  // A part takes at most 12 bytes here, so one 64 KiB read has to span more than 5000 of them.
  EXPECT_EQ(readAll(content, 0, 64 * 1024), expected);
}

TEST(FileContent, AFileCutShortFailsTheReadInsteadOfSendingLess)
{
  TempFile file("0123456789");
  FileContent content(file.fd(), {{"", 0, 10}});
  // Shortened after construction, when the content has already counted on 10 bytes.
  ASSERT_EQ(::truncate(file.path().c_str(), 4), 0);
  char buf[16];
  errno = 0;
  EXPECT_EQ(content.read(0, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(content.read(0, buf, 4), 4); // what is still there reads as before
}
