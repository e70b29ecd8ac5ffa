/*
 * Produces a reply body one buffer at a time, from memory or from ranges of an open file. The
 * FileContent constructor lays the parts end to end and records where each begins. readPiece finds
 * the source that holds a position and does one copy or pread there, and read repeats it until the
 * buffer is full or the content ends. The writer keeps its own position and asks for the next
 * chunk on each get.
 */
#include "common/reply_body.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace hub::common {

FileContent::FileContent(int fd, std::vector<Part> parts, std::string trailer)
    : fd_(fd), parts_(std::move(parts)), trailer_(std::move(trailer))
{
  starts_.reserve(parts_.size());
  for (const auto& p : parts_)
  {
    // size_ is the running total here: texts of 10 and 12 bytes with ranges of 100 and 50 start at
    // 0 and 110, and the total is 172.
    starts_.push_back(size_);
    size_ += p.text.size() + p.length;
  }
  size_ += trailer_.size();
}

FileContent::~FileContent()
{
  if (fd_ >= 0)
    ::close(fd_);
}

std::ptrdiff_t FileContent::readPiece(std::uint64_t pos, char* out, std::size_t n) const
{
  auto fromText = [&](const std::string& text, std::uint64_t at) {
    auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, text.size() - at));
    std::copy_n(text.data() + at, k, out);
    return static_cast<std::ptrdiff_t>(k);
  };
  // The part holding `pos`: many small ranges must not cost a walk per read.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
  if (it != starts_.begin())
  {
    // upper_bound found the first part that starts after pos, so the one before it is wanted: with
    // starts 0 and 110, pos 109 gives part 0 and pos 110 gives part 1.
    auto i = static_cast<std::size_t>(it - starts_.begin()) - 1;
    const auto& p = parts_[i];
    auto at = pos - starts_[i];
    if (at < p.text.size())
      return fromText(p.text, at);
    at -= p.text.size();
    if (at < p.length)
    {
      // Capped at the end of the range, so that file bytes beyond it are not sent.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, p.length - at));
      for (;;)
      {
        auto got = ::pread(fd_, out, want, static_cast<off_t>(p.offset + at));
        if (got < 0 && errno == EINTR)
          continue;
        if (got == 0)
        {
          errno = EIO; // the file was cut short after the header went out
          return -1;
        }
        return got;
      }
    }
  }
  auto tail = size_ - trailer_.size();
  if (pos >= tail && pos < size_)
    return fromText(trailer_, pos - tail);
  return 0;
}

std::ptrdiff_t FileContent::read(std::uint64_t pos, char* out, std::size_t n) const
{
  std::size_t done = 0;
  while (done < n && pos + done < size_)
  {
    auto got = readPiece(pos + done, out + done, n - done);
    // A failure discards the count of bytes already copied, and errno stays as readPiece left it
    // for get to report.
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

boost::optional<std::pair<ReplyBody::writer::const_buffers_type, bool>>
ReplyBody::writer::get(boost::beast::error_code& ec)
{
  ec = {};
  if (!body_.file)
    return {{const_buffers_type(body_.data(), body_.size()), false}};
  const auto& file = *body_.file;
  if (pos_ >= file.size())
    return boost::none;
  if (!chunk_)
    chunk_ = std::make_unique<char[]>(chunkSize);
  auto n = file.read(pos_, chunk_.get(), chunkSize);
  if (n < 0)
  {
    ec = boost::beast::error_code(errno, boost::system::system_category());
    return boost::none;
  }
  pos_ += static_cast<std::uint64_t>(n);
  // The buffer points into chunk_, which the next get overwrites. The flag tells whether more
  // follows: 65,537 bytes go out as 65,536 with true, then 1 with false.
  return {{const_buffers_type(chunk_.get(), static_cast<std::size_t>(n)), pos_ < file.size()}};
}

} // namespace hub::common
