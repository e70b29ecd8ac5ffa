#include "common/reply_body.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace hub::common {

FileContent::FileContent(int fd, std::vector<Part> parts, std::string trailer)
  : fd_(fd), parts_(std::move(parts)), trailer_(std::move(trailer))
{
  for (const auto& p : parts_)
    size_ += p.text.size() + p.length;
  size_ += trailer_.size();
}

FileContent::~FileContent()
{
  if (fd_ >= 0)
    ::close(fd_);
}

std::ptrdiff_t FileContent::read(std::uint64_t pos, char* out, std::size_t n) const
{
  auto fromText = [&](const std::string& text) {
    auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, text.size() - pos));
    std::copy_n(text.data() + pos, k, out);
    return static_cast<std::ptrdiff_t>(k);
  };
  for (const auto& p : parts_) {
    if (pos < p.text.size())
      return fromText(p.text);
    pos -= p.text.size();
    if (pos < p.length) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, p.length - pos));
      for (;;) {
        auto got = ::pread(fd_, out, want, static_cast<off_t>(p.offset + pos));
        if (got < 0 && errno == EINTR)
          continue;
        if (got == 0) {
          errno = EIO; // the file was cut short after the header went out
          return -1;
        }
        return got;
      }
    }
    pos -= p.length;
  }
  if (pos < trailer_.size())
    return fromText(trailer_);
  return 0;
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
    chunk_ = std::make_unique<char[]>(kChunk);
  auto n = file.read(pos_, chunk_.get(), kChunk);
  if (n < 0) {
    ec = boost::beast::error_code(errno, boost::system::system_category());
    return boost::none;
  }
  pos_ += static_cast<std::uint64_t>(n);
  return {{const_buffers_type(chunk_.get(), static_cast<std::size_t>(n)), pos_ < file.size()}};
}

} // namespace hub::common
